/*
 * Plays the phone's side of the protocol: it reads a pairing URI, opens TLS over a TCP socket or a
 * memory transport, and sends and collects frames. Both transports sit behind one SSL object, so
 * only opening, waiting and closing differ. Incoming data passes through receive(), which takes a
 * frame from the parser, records it and returns it; the waiting methods build on that. The order
 * is connect, hello, then pairing or authentication, because the proof needs the nonce from
 * hello() and a key.
 */
#include "tests/support/SimulatedPhone.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine/security/TextEncoding.h"
#include "engine/wire/MessageCodec.h"
#include "tests/support/MemoryTransport.h"

namespace brovanelle::test
{

namespace
{

// Putting the bits together by shifts makes the result independent of the host's byte order. The
// bytes 00 00 80 3F give 0x3F800000, which is 1.0.
float readFloatLe(const std::uint8_t* p)
{
    const std::uint32_t bits = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
                               (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float readInt24Le(const std::uint8_t* p)
{
    std::int32_t v = std::int32_t(p[0]) | (std::int32_t(p[1]) << 8) | (std::int32_t(p[2]) << 16);
    // Bit 23 is the sign, which a 32-bit integer does not see by itself. FF FF FF reads as
    // 16777215 and becomes -1; 00 00 80 becomes -8388608 and so -1.0, while 00 00 40 gives 0.5.
    if (v & 0x800000)
        v -= 0x1000000;
    return static_cast<float>(v / 8388608.0);
}

// Turns "My%20PC" into "My PC". The flag is only ever lowered here, so the caller must set it
// beforehand.
std::string percentDecode(const std::string& text, bool* ok)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        std::uint8_t byte = 0;
        // Two characters must follow the percent sign: "%4" at the end of the text fails, "%41"
        // gives "A".
        if (i + 2 >= text.size() + 0 || !hexDecode(text.substr(i + 1, 2), &byte, 1))
        {
            *ok = false;
            return {};
        }
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

// The decoded length must be exactly N; on failure the output is left as it was.
template <std::size_t N>
bool decodeBase64Into(const std::string& text, std::array<std::uint8_t, N>& out)
{
    const auto bytes = base64UrlDecode(text);
    if (!bytes || bytes->size() != N)
        return false;
    std::memcpy(out.data(), bytes->data(), N);
    return true;
}

// ERROR_NOTICE and PAIR_REJECTED: code u16, text length u16, the text. Empty when the text does not fit.
std::optional<Notice> readNotice(const std::vector<std::uint8_t>& payload)
{
    const std::uint8_t* p = payload.data();
    // The first test guards the second, which already reads the length field. A text length of 5
    // needs 9 bytes in all; bytes beyond that are ignored.
    if (payload.size() < 4 || payload.size() < 4u + readU16(p + 2))
        return std::nullopt;
    return Notice{readU16(p), std::string(reinterpret_cast<const char*>(p + 4), readU16(p + 2))};
}

// Every phone's TLS settings, made once: making them is the costly part of a connection.
SSL_CTX* clientContext()
{
    static SSL_CTX* const context = []
    {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
        // ALPN names carry their length in front: 12 for the twelve characters of "brovanelle/1".
        static const unsigned char protocols[] = {12,  'b', 'r', 'o', 'v', 'a', 'n',
                                                  'e', 'l', 'l', 'e', '/', '1'};
        SSL_CTX_set_alpn_protos(c, protocols, sizeof protocols);
        // The certificate is self-signed: trust comes from the fingerprint in the pairing URI.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return context;
}

// A BIO whose writes are the bytes the phone sends to an engine on a memory transport, and whose reads
// are what the engine sent it. Both directions are one BIO, so that OpenSSL needs nothing else.
struct MemoryLink
{
    MemoryTransport* transport;
    std::uint64_t id;
};

// Takes all the bytes or fails. No retry flag is set on failure, so OpenSSL reports an error
// instead of asking to write again.
int linkWrite(BIO* bio, const char* data, int n)
{
    BIO_clear_retry_flags(bio);
    const auto* link = static_cast<MemoryLink*>(BIO_get_data(bio));
    if (n <= 0)
        return 0;
    if (!link->transport->receive(link->id, reinterpret_cast<const std::uint8_t*>(data),
                                  static_cast<std::size_t>(n)))
        return -1; // the computer closed the connection: a broken pipe
    return n;
}

int linkRead(BIO* bio, char* out, int n)
{
    BIO_clear_retry_flags(bio);
    const auto* link = static_cast<MemoryLink*>(BIO_get_data(bio));
    if (n <= 0)
        return 0;
    // Bytes are asked for before the end of the stream, so what the engine sent before closing is
    // still delivered.
    const std::size_t got =
        link->transport->read(link->id, reinterpret_cast<std::uint8_t*>(out), static_cast<std::size_t>(n));
    if (got > 0)
        return static_cast<int>(got);
    if (link->transport->endOfStream(link->id))
        return 0;
    // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_READ; without it, an empty
    // link would look like a lost connection.
    BIO_set_retry_read(bio);
    return -1;
}

// OpenSSL flushes during the handshake and takes 0 for a failure, so the flush must report success
// although nothing is buffered here.
long linkControl(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int linkCreate(BIO* bio)
{
    // OpenSSL refuses to read or write a BIO that isn't marked as initialised. Its data is
    // attached later, in startTls().
    BIO_set_init(bio, 1);
    return 1;
}

int linkDestroy(BIO* bio)
{
    // The BIO owns the link structure but not the transport it points to.
    delete static_cast<MemoryLink*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* memoryLinkMethod()
{
    static BIO_METHOD* const method = []
    {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brovanelle memory link");
        BIO_meth_set_write(m, linkWrite);
        BIO_meth_set_read(m, linkRead);
        BIO_meth_set_ctrl(m, linkControl);
        BIO_meth_set_create(m, linkCreate);
        BIO_meth_set_destroy(m, linkDestroy);
        return m;
    }();
    return method;
}

} // namespace

// Accepts the fields in one fixed order, v, id, fp, t, h, p, n, so each value can be picked by its
// index. What follows a further '&' after the name is not looked at.
std::optional<PairingUri> parsePairingUri(const std::string& text)
{
    const std::string prefix = "brovanelle://pair?";
    if (text.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    static const char* const keys[] = {"v", "id", "fp", "t", "h", "p", "n"};
    std::vector<std::string> values;
    std::size_t pos = prefix.size();
    for (const char* key : keys)
    {
        const std::size_t end = text.find('&', pos);
        const std::string field = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const std::string expected = std::string(key) + "=";
        if (field.compare(0, expected.size(), expected) != 0)
            return std::nullopt;
        values.push_back(field.substr(expected.size()));
        // A text that ends early leaves fewer than seven values, which the count below turns down.
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    // The id is 32 hex digits, two for each of its 16 bytes.
    if (values.size() != 7 || values[0] != "1" || values[1].size() != 32 ||
        text.find(' ') != std::string::npos)
        return std::nullopt;
    PairingUri uri;
    bool ok = hexDecode(values[1], uri.serverId.data(), uri.serverId.size());
    ok = ok && decodeBase64Into(values[2], uri.fingerprint) && decodeBase64Into(values[3], uri.token);
    uri.host = values[4];
    const std::string& port = values[5];
    // Length and digits are checked before std::stoul, which would throw on an empty or
    // non-numeric text. "65535" passes and "65536" does not.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        return std::nullopt;
    uri.port = static_cast<std::uint16_t>(std::stoul(port));
    uri.name = percentDecode(values[6], &ok);
    if (!ok)
        return std::nullopt;
    return uri;
}

// The header is 16 bytes and its last field counts the payload alone: a payload of 8 bytes makes a
// frame of 24.
std::vector<std::uint8_t> phoneFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> out = {'B', 'V', 'N', 'L', 1, 1, type, 0};
    putU32(out, 0);
    putU32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Eight fixed bytes, then the name, whose length is sent as 16 bits: "Test" makes a payload of 12
// bytes.
std::vector<std::uint8_t> helloPayload(const std::string& name, std::uint32_t capabilities, std::uint8_t role)
{
    std::vector<std::uint8_t> out;
    putU8(out, role);
    putU8(out, 0);
    putU16(out, static_cast<std::uint16_t>(name.size()));
    putU32(out, capabilities);
    putBytes(out, name.data(), name.size());
    return out;
}

// Both lengths come before the variable parts, so the reader can split secret and name without a
// separator. The secret's length has one byte and can express at most 255.
std::vector<std::uint8_t> pairRequestPayload(std::uint8_t method, const DeviceId& id,
                                             const std::string& secret, const std::string& name)
{
    std::vector<std::uint8_t> out;
    putU8(out, method);
    putU8(out, static_cast<std::uint8_t>(secret.size()));
    putU16(out, static_cast<std::uint16_t>(name.size()));
    putBytes(out, id.data(), id.size());
    putBytes(out, secret.data(), secret.size());
    putBytes(out, name.data(), name.size());
    return out;
}

// Neither part carries a length, as both have a fixed size.
std::vector<std::uint8_t> authPayload(const DeviceId& id, const std::array<std::uint8_t, 32>& proof)
{
    std::vector<std::uint8_t> out;
    putBytes(out, id.data(), id.size());
    putBytes(out, proof.data(), proof.size());
    return out;
}

std::vector<std::uint8_t> u64Payload(std::uint64_t value)
{
    std::vector<std::uint8_t> out;
    putU64(out, value);
    return out;
}

std::vector<std::uint8_t> listenPayload(std::uint32_t listenOptions)
{
    std::vector<std::uint8_t> out;
    putU32(out, 0);
    putU32(out, listenOptions);
    return out;
}

SimulatedPhone::SimulatedPhone(std::string phoneName, std::uint32_t phoneCapabilities)
    : name(std::move(phoneName)), capabilities(phoneCapabilities)
{
    // OpenSSL writes to the socket with write(), which raises SIGPIPE once the computer has closed the
    // connection; a test process wants the error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Drawn once per object: two phones are different devices, and one phone keeps its identity
    // over several connections, so it can pair on one and authenticate on another.
    randomBytes(deviceId.data(), deviceId.size());
}

SimulatedPhone::~SimulatedPhone()
{
    disconnect();
}

void SimulatedPhone::fail(const std::string& text)
{
    // The first failure wins: later ones on the same connection are mostly its consequences and
    // would hide the cause.
    if (!closed)
        lastError = text;
    closed = true;
}

bool SimulatedPhone::connectTcp(std::uint16_t port, std::string* error)
{
    disconnect();
    memoryId = 0;
    closed = false;
    lastError.clear();
    // Leftover bytes of an earlier connection would be taken for the start of the first frame. The
    // recorded frames are not cleared here, so they add up over connections.
    parser = FrameParser();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        if (error)
            *error = "socket failed";
        return false;
    }
    // Set before connecting, because the TCP window scale is agreed on while the connection is
    // made.
    if (receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    {
        if (error)
            *error = "not an IPv4 address: " + host;
        ::close(fd);
        fd = -1;
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        if (error)
            *error = std::string("connect failed: ") + std::strerror(errno);
        ::close(fd);
        fd = -1;
        return false;
    }
    // Small frames shall leave at once rather than wait to be joined. Non-blocking mode comes only
    // now, so that connect() above could simply block.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool SimulatedPhone::connect(std::uint16_t port, const Digest* pinned, std::string* error, Duration timeout)
{
    if (!connectTcp(port, error))
        return false;
    // The clock starts after the TCP connect, so the timeout covers the handshake alone.
    return startTls(pinned, error, Clock::now() + timeout);
}

bool SimulatedPhone::connect(MemoryTransport& transport, const Digest* pinned, std::string* error)
{
    disconnect();
    closed = false;
    lastError.clear();
    parser = FrameParser();
    memoryId = transport.accept();
    if (memoryId == 0)
    {
        if (error)
            *error = "connection refused";
        fail("connection refused");
        return false;
    }
    // Set only once the transport has accepted, so disconnect() never closes a connection that was
    // refused.
    memory = &transport;
    // The deadline has no effect here, as waitSocket() does not wait on a memory transport.
    return startTls(pinned, error, Clock::now());
}

bool SimulatedPhone::startTls(const Digest* pinned, std::string* error, Clock::time_point deadline)
{
    auto failWith = [&](const std::string& text)
    {
        if (error)
            *error = text;
        fail(text);
        return false;
    };
    ssl = SSL_new(clientContext());
    if (memory != nullptr)
    {
        BIO* link = BIO_new(memoryLinkMethod());
        BIO_set_data(link, new MemoryLink{memory, memoryId});
        // One BIO serves both directions, and the SSL object now owns it: SSL_free also releases
        // the link through linkDestroy().
        SSL_set_bio(ssl, link, link);
    }
    else
        SSL_set_fd(ssl, fd);
    // The socket is non-blocking: each step that would wait polls first, so every wait keeps its deadline.
    for (;;)
    {
        // SSL_get_error also looks at this thread's error queue, where an old entry would turn a
        // plain wait into a failure.
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1)
            break;
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ && waitSocket(POLLIN, deadline))
            continue;
        if (e == SSL_ERROR_WANT_WRITE && waitSocket(POLLOUT, deadline))
            continue;
        // This text stays when the queue is empty, as after a timeout or when the engine on a
        // memory transport has sent nothing.
        char text[256] = "handshake failed";
        if (const unsigned long code = ERR_peek_last_error())
            ERR_error_string_n(code, text, sizeof text);
        return failWith(std::string("TLS: ") + text);
    }
    const unsigned char* chosen = nullptr;
    unsigned int chosenLength = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &chosenLength);
    // Kept for the test to look at; an empty string means that no protocol was chosen.
    alpn.assign(reinterpret_cast<const char*>(chosen), chosenLength);
    if (pinned)
    {
        X509* cert = SSL_get1_peer_certificate(ssl);
        if (!cert)
            return failWith("no certificate");
        unsigned char* der = nullptr;
        // The fingerprint is the SHA-256 of the whole certificate in DER form. Given a null
        // pointer, i2d_X509 allocates the buffer, so it has to be freed here.
        const int length = i2d_X509(cert, &der);
        X509_free(cert);
        if (length <= 0)
            return failWith("certificate encoding failed");
        Digest digest{};
        unsigned int digestLength = 0;
        EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &digestLength, EVP_sha256(),
                   nullptr);
        OPENSSL_free(der);
        if (digest != *pinned)
            return failWith("certificate fingerprint mismatch");
    }
    return true;
}

void SimulatedPhone::disconnect()
{
    if (ssl)
    {
        // The closing alert needs a working connection, so it goes out before the transport is
        // closed, and OpenSSL doesn't allow it after a fatal error.
        if (!closed)
            SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
    if (memory != nullptr)
    {
        memory->phoneCloses(memoryId);
        memory = nullptr;
    }
    // The last error is kept, so a test can still read it after the connection is gone.
    closed = true;
}

bool SimulatedPhone::waitSocket(short events, Clock::time_point deadline)
{
    if (memory != nullptr)
    {
        // Nothing arrives while the phone waits: the engine has answered already, or will only once the
        // driver steps it. An end of stream counts as readable, so that the read that follows sees it.
        if (events & POLLOUT)
            return true;
        return memory->readable(memoryId) > 0 || memory->endOfStream(memoryId);
    }
    for (;;)
    {
        // Computed again after an interrupted poll, so signals don't lengthen the wait. The cast
        // rounds toward zero: a deadline passed by a fraction of a unit gives 0, so a timeout of
        // zero still polls once without waiting.
        const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
        if (left < 0)
            return false;
        pollfd entry{fd, events, 0};
        const int r = ::poll(&entry, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

bool SimulatedPhone::writeAll(const std::uint8_t* data, std::size_t n)
{
    if (!ssl || closed)
        return false;
    // One deadline covers the whole buffer, not each step.
    const auto deadline = Clock::now() + Duration(5000);
    std::size_t done = 0;
    while (done < n)
    {
        ERR_clear_error();
        // After a wait, OpenSSL expects the same write again; done has not moved then, so pointer
        // and length are unchanged.
        const int r = SSL_write(ssl, data + done, static_cast<int>(n - done));
        if (r > 0)
        {
            done += static_cast<std::size_t>(r);
            continue;
        }
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_WRITE && waitSocket(POLLOUT, deadline))
            continue;
        if (e == SSL_ERROR_WANT_READ && waitSocket(POLLIN, deadline))
            continue;
        fail("write failed");
        return false;
    }
    return true;
}

// Sends the bytes through TLS without adding a header, so a test can also send broken, partial or
// joined frames.
bool SimulatedPhone::sendPlain(const std::vector<std::uint8_t>& bytes)
{
    return writeAll(bytes.data(), bytes.size());
}

bool SimulatedPhone::sendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    return sendPlain(phoneFrame(type, payload));
}

// Sorts a frame into the lists the tests read. Each case checks the length before reading its
// fields; a payload that is too short is left out of the lists, though receive() still returns the
// frame.
void SimulatedPhone::record(const Frame& frame)
{
    const std::uint8_t* p = frame.payload.data();
    const std::size_t n = frame.payload.size();
    switch (frame.type)
    {
        case MessageType::ping:
            if (n >= 8)
            {
                pings.push_back(readU64(p));
                pingTimes.push_back(Clock::now());
                // The answer goes out while the test is reading, so a phone that isn't read from
                // sends no pongs.
                if (answerPings)
                    sendFrame(MessageType::pong, u64Payload(readU64(p)));
            }
            break;
        case MessageType::pong:
            if (n >= 8)
                pongs.push_back(readU64(p));
            break;
        case MessageType::streamFormat:
            if (n >= 12)
            {
                // Audio packets don't name their encoding or channel count, so this format is
                // remembered and applied to those that follow.
                currentFormat.sampleRate = readU32(p);
                currentFormat.channels = p[4];
                currentFormat.encoding = p[5];
                currentFormat.framesPerPacket = readU16(p + 6);
                currentFormat.layoutId = p[8];
                formats.push_back({frame.epoch, currentFormat});
            }
            break;
        case MessageType::audio:
            if (n >= kAudioHeaderSize)
            {
                ReceivedAudio packet;
                packet.epoch = frame.epoch;
                packet.header.packetNumber = readU64(p);
                packet.header.samplePosition = readU64(p + 8);
                packet.header.frames = readU16(p + 16);
                packet.encoding = currentFormat.encoding;
                packet.channels = currentFormat.channels;
                const std::size_t sampleSize = packet.encoding == Encoding::int24 ? 3 : 4;
                const std::size_t count = std::size_t(packet.header.frames) * packet.channels;
                // A packet is kept even without samples, when decoding is off or the payload is
                // too short. With 240 stereo frames of int24, 480 samples need 1440 bytes after
                // the header.
                if (decodeSamples && n >= kAudioHeaderSize + count * sampleSize)
                {
                    packet.samples.resize(count);
                    const std::uint8_t* s = p + kAudioHeaderSize;
                    for (std::size_t i = 0; i < count; ++i)
                        packet.samples[i] = sampleSize == 3 ? readInt24Le(s + 3 * i) : readFloatLe(s + 4 * i);
                }
                audio.push_back(std::move(packet));
            }
            break;
        case MessageType::status:
            if (n >= 4)
                statuses.push_back({frame.epoch, readU32(p)});
            break;
        case MessageType::stop:
            if (n >= 2)
                stops.push_back(readU16(p));
            break;
        case MessageType::errorNotice:
            if (auto notice = readNotice(frame.payload))
                notices.push_back(std::move(*notice));
            break;
        default:
            break;
    }
}

// Returns the next frame of whatever type, or nothing on timeout or a closed connection; the
// closed flag tells the two apart.
std::optional<Frame> SimulatedPhone::receive(Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        // The parser comes first: one read can bring several frames, and those received before a
        // close are still handed out after it.
        if (auto frame = parser.next())
        {
            record(*frame);
            return frame;
        }
        if (!ssl || closed)
            return std::nullopt;
        std::uint8_t buffer[16384];
        ERR_clear_error();
        const int r = SSL_read(ssl, buffer, sizeof buffer);
        if (r > 0)
        {
            // No return is needed after a bad frame: the loop ends at the closed check once the
            // parser has nothing more to give.
            if (!parser.feed(buffer, static_cast<std::size_t>(r)))
                fail(std::string("bad frame from the computer: ") + parseErrorName(int(parser.error)));
            continue;
        }
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ)
        {
            if (!waitSocket(POLLIN, deadline))
                return std::nullopt;
            continue;
        }
        if (e == SSL_ERROR_WANT_WRITE)
        {
            if (!waitSocket(POLLOUT, deadline))
                return std::nullopt;
            continue;
        }
        // SSL_ERROR_ZERO_RETURN means the computer ended TLS with a closing alert; other errors
        // count as a broken connection.
        fail(e == SSL_ERROR_ZERO_RETURN ? "closed by the computer" : "connection lost");
        return std::nullopt;
    }
}

// Frames of other types are used up on the way and remain only in what record() keeps, so waiting
// for a later type first loses an earlier one as a return value.
std::optional<Frame> SimulatedPhone::waitFor(std::uint8_t type, Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        if (left.count() < 0)
            return std::nullopt;
        auto frame = receive(left);
        if (!frame)
            return std::nullopt;
        if (frame->type == type)
            return frame;
    }
}

bool SimulatedPhone::waitUntilClosed(Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!closed)
    {
        const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        if (left.count() < 0)
            return false;
        // No frame on an open connection means the time ran out; on a closed one, the loop
        // condition ends the wait with success.
        if (!receive(left) && !closed)
            return false;
    }
    return true;
}

void SimulatedPhone::drain()
{
    // A timeout of zero takes what has already arrived and returns as soon as a read would have to
    // wait.
    while (receive(Duration(0)))
    {
    }
}

bool SimulatedPhone::hello(std::string* error, Duration timeout)
{
    if (!sendFrame(MessageType::hello, helloPayload(name, capabilities)))
    {
        if (error)
            *error = "HELLO not sent";
        return false;
    }
    auto theirs = waitFor(MessageType::hello, timeout);
    if (!theirs)
    {
        // A timeout sets no error of its own, so the text after the colon can be empty.
        if (error)
            *error = "no HELLO: " + lastError;
        return false;
    }
    if (auto decoded = decodeHello(theirs->payload))
        serverHello = *decoded;
    // This wait gets the full timeout again, so the whole exchange can take up to twice as long.
    auto challenge = waitFor(MessageType::challenge, timeout);
    if (!challenge || challenge->payload.size() < 48)
    {
        if (error)
            *error = "no CHALLENGE: " + lastError;
        return false;
    }
    // The payload holds 32 bytes of nonce and 16 of server id, hence the minimum of 48.
    std::memcpy(nonce.data(), challenge->payload.data(), 32);
    std::memcpy(serverId.data(), challenge->payload.data() + 32, 16);
    return true;
}

PairOutcome SimulatedPhone::sendPairRequest(std::uint8_t method, const std::string& secret, Duration timeout)
{
    if (!sendFrame(MessageType::pairRequest, pairRequestPayload(method, deviceId, secret, name)))
        return {};
    return waitForPairOutcome(timeout);
}

PairOutcome SimulatedPhone::pairByToken(const std::array<std::uint8_t, 16>& token, Duration timeout)
{
    // The token is raw bytes; building the string from a range keeps zero bytes, where a C string
    // would end.
    return sendPairRequest(PairMethod::qrToken, std::string(token.begin(), token.end()), timeout);
}

PairOutcome SimulatedPhone::pairByCode(const std::string& code, Duration timeout)
{
    return sendPairRequest(PairMethod::code, code, timeout);
}

// A pending answer is an outcome too: the caller gets it at once and calls again to wait for the
// decision.
PairOutcome SimulatedPhone::waitForPairOutcome(Duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        if (left.count() < 0)
            return {};
        auto frame = receive(left);
        if (!frame)
            return {};
        const auto& p = frame->payload;
        switch (frame->type)
        {
            case MessageType::paired:
                // 16 bytes of server id and 32 of key; authenticate() uses both on this or a later
                // connection.
                if (p.size() < 48)
                    return {};
                std::memcpy(serverId.data(), p.data(), 16);
                std::memcpy(key.data(), p.data() + 16, 32);
                hasKey = true;
                return {PairOutcome::paired, {}};
            case MessageType::pairPending:
                return {PairOutcome::pending, {}};
            case MessageType::pairRejected:
                if (auto notice = readNotice(p))
                    return {PairOutcome::rejected, std::move(*notice)};
                return {};
            case MessageType::errorNotice:
                // A notice that can't be read still counts as a failure, with an empty notice in
                // its place.
                return {PairOutcome::failed, readNotice(p).value_or(Notice{})};
            default:
                break;
        }
    }
}

bool SimulatedPhone::authenticate(std::string* error, Duration timeout)
{
    // The nonce comes from the last hello(), so each new connection needs its own before this
    // call, and the key must have come from a pairing or been set by the test.
    const Digest proof = authProof(key.data(), serverId.data(), nonce.data(), deviceId.data());
    if (!sendFrame(MessageType::auth, authPayload(deviceId, proof)))
        return false;
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        // A deadline that has passed is handled like a silent or closed connection, with the same
        // error text.
        auto frame = left.count() >= 0 ? receive(left) : std::nullopt;
        if (!frame)
        {
            if (error)
                *error = "no AUTH_OK: " + lastError;
            return false;
        }
        if (frame->type == MessageType::authOk)
            return true;
        if (frame->type == MessageType::errorNotice)
        {
            if (error)
            {
                const auto notice = readNotice(frame->payload);
                *error = notice ? notice->text : "malformed ERROR_NOTICE";
            }
            return false;
        }
    }
}

bool SimulatedPhone::connectAndAuthenticate(std::uint16_t port, std::string* error)
{
    // The steps stop at the first that fails. No fingerprint is given, so the certificate is not
    // compared with anything.
    return connect(port, nullptr, error) && hello(error) && authenticate(error);
}

bool SimulatedPhone::listen(std::uint32_t listenOptions, Duration timeout)
{
    // Counted before sending, so a format left over from an earlier listen doesn't pass for the
    // answer to this one.
    const std::size_t before = formats.size();
    if (!sendFrame(MessageType::listen, listenPayload(listenOptions)))
        return false;
    return readUntil([&] { return formats.size() > before; }, timeout);
}

bool SimulatedPhone::sendStop()
{
    return sendFrame(MessageType::stop, {0, 0, 0, 0});
}

std::vector<float> collectStream(SimulatedPhone& phone, std::uint32_t epoch, std::size_t channels,
                                 std::size_t skipFrames, std::size_t frames, SimulatedPhone::Duration timeout)
{
    // The packets of the first unbroken run of the epoch (consecutive packet numbers) that is long
    // enough; a phone that was not read for a while has lost packets, and a hole would smear the tones.
    const std::size_t wanted = skipFrames + frames;
    auto findRun = [&]
    {
        std::vector<const ReceivedAudio*> run;
        std::size_t runFrames = 0;
        for (const auto& packet : phone.audio)
        {
            // Packets of another epoch or channel count are passed over and don't break a run.
            if (packet.epoch != epoch || packet.channels != channels)
                continue;
            // After packets 7 and 8, packet 10 starts a new run, and so would a second 8.
            if (!run.empty() && packet.header.packetNumber != run.back()->header.packetNumber + 1)
            {
                run.clear();
                runFrames = 0;
            }
            run.push_back(&packet);
            runFrames += packet.header.frames;
            if (runFrames >= wanted)
                return run;
        }
        return std::vector<const ReceivedAudio*>{};
    };
    std::vector<const ReceivedAudio*> run;
    phone.readUntil(
        [&]
        {
            // Searched afresh at each check, because the run holds pointers into phone.audio,
            // which grows as frames are read.
            run = findRun();
            return !run.empty();
        },
        timeout);
    std::vector<float> samples;
    for (const auto* packet : run)
        samples.insert(samples.end(), packet->samples.begin(), packet->samples.end());
    // Packets recorded without samples end here too: the run may be long enough in frames while
    // the samples are missing.
    if (samples.size() < wanted * channels)
        return {};
    // Frames become sample indexes by the channel count: skipping 100 frames and taking 400 in
    // stereo returns the samples 200 to 999.
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(skipFrames * channels),
                              samples.begin() + static_cast<std::ptrdiff_t>(wanted * channels));
}

} // namespace brovanelle::test
