#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "engine/security/Crypto.h"
#include "engine/store/DeviceId.h"
#include "engine/wire/Frame.h"
#include "engine/wire/WireFormat.h"

namespace brovanelle::test
{

class MemoryTransport;

// The fields of a pairing URI as a phone reads them from the QR code.
struct PairingUri
{
    std::array<std::uint8_t, 16> serverId{};
    Digest fingerprint{};
    std::array<std::uint8_t, 16> token{};
    std::string host;
    std::uint16_t port = 0;
    std::string name; // percent-decoded
};

// Null when the text is not a well-formed pairing URI with its fields in their fixed order.
std::optional<PairingUri> parsePairingUri(const std::string& text);

struct ReceivedFormat
{
    std::uint32_t epoch = 0;
    StreamFormat format;
};

// One AUDIO frame, its samples decoded to float whatever the encoding.
struct ReceivedAudio
{
    std::uint32_t epoch = 0;
    AudioHeader header;
    std::uint8_t encoding = 0; // from the STREAM_FORMAT in force
    std::uint8_t channels = 0;
    std::vector<float> samples; // interleaved
};

struct ReceivedStatus
{
    std::uint32_t epoch = 0;
    std::uint32_t bits = 0;
};

// What the computer answered to a pairing request.
struct PairOutcome
{
    enum Kind
    {
        paired,   // PAIRED: the phone holds its key now
        pending,  // PAIR_PENDING: the user has to approve
        rejected, // PAIR_REJECTED: see notice
        failed,   // no answer, a close, or another message
    };
    Kind kind = failed;
    Notice notice;
};

// The phone's side of the protocol: an OpenSSL TLS 1.3 client that pins the computer's certificate by its
// SHA-256 fingerprint, pairs, authenticates, listens and decodes the stream. It talks to the computer over
// a real loopback socket, or straight to an engine on a MemoryTransport. On a socket every wait takes a
// timeout and returns as soon as its condition holds; on the memory transport a wait never blocks (the
// engine has answered before the phone's call returns) and reads what the engine has sent so far. While
// reading, the phone answers PING (unless answerPings is off) and records every STREAM_FORMAT, AUDIO,
// STATUS, STOP and ERROR_NOTICE. One thread uses a phone at a time; one on a memory transport must be
// destroyed before the transport.
class SimulatedPhone
{
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    explicit SimulatedPhone(std::string phoneName = "Test phone", std::uint32_t phoneCapabilities = 0);
    ~SimulatedPhone();

    SimulatedPhone(const SimulatedPhone&) = delete;
    SimulatedPhone& operator=(const SimulatedPhone&) = delete;

    // TCP connection to `host` (no TLS yet).
    bool connectTcp(std::uint16_t port, std::string* error = nullptr);
    // TCP, then the TLS 1.3 handshake offering ALPN "brovanelle/1". With a fingerprint, the computer's
    // certificate must hash to it.
    bool connect(std::uint16_t port, const Digest* pinned = nullptr, std::string* error = nullptr,
                 Duration timeout = Duration(5000));
    // The same on an engine's in-memory transport: admission, then the handshake.
    bool connect(MemoryTransport& transport, const Digest* pinned = nullptr, std::string* error = nullptr);
    // Sends close_notify when the session is up, then closes the socket.
    void disconnect();
    // The engine's id for this phone's connection on a memory transport; 0 on a socket.
    std::uint64_t connectionId() const { return memoryId; }

    // HELLO, then waits for the computer's HELLO and CHALLENGE.
    bool hello(std::string* error = nullptr, Duration timeout = Duration(5000));
    // PAIR_REQUEST by QR token or by code, and the first answer.
    PairOutcome pairByToken(const std::array<std::uint8_t, 16>& token, Duration timeout = Duration(5000));
    PairOutcome pairByCode(const std::string& code, Duration timeout = Duration(5000));
    PairOutcome sendPairRequest(std::uint8_t method, const std::string& secret, Duration timeout);
    // After PAIR_PENDING: PAIRED or PAIR_REJECTED once the user decided.
    PairOutcome waitForPairOutcome(Duration timeout = Duration(5000));
    // AUTH with the key from the last PAIRED; true on AUTH_OK.
    bool authenticate(std::string* error = nullptr, Duration timeout = Duration(5000));
    // connect + hello + authenticate.
    bool connectAndAuthenticate(std::uint16_t port, std::string* error = nullptr);
    // LISTEN with options, then waits for the STREAM_FORMAT it brings.
    bool listen(std::uint32_t listenOptions, Duration timeout = Duration(5000));
    bool sendStop();

    bool sendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    // Bytes through the session as they are (for malformed input).
    bool sendPlain(const std::vector<std::uint8_t>& bytes);

    // The next frame of any type (after recording it). Empty on timeout or once the connection closed.
    std::optional<Frame> receive(Duration timeout);
    // Reads until a frame of that type arrives; the frames before it are recorded and dropped.
    std::optional<Frame> waitFor(std::uint8_t type, Duration timeout);
    // Reads (and records) until `done` holds; false on timeout or close.
    template <typename Predicate>
    bool readUntil(Predicate done, Duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!done())
        {
            const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
            if (left.count() <= 0 || !receive(left))
                return done();
        }
        return true;
    }
    // Reads until the computer closes the connection; true when it did within the timeout.
    bool waitUntilClosed(Duration timeout = Duration(5000));
    // Drains what the socket holds without waiting.
    void drain();

    bool isClosed() const { return closed; }
    const std::string& closeReason() const { return lastError; }

    // Identity of this phone and what pairing gave it.
    std::string name;
    std::uint32_t capabilities = 0;
    DeviceId deviceId{};
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 16> serverId{};
    bool hasKey = false;

    // What the computer said.
    Hello serverHello;
    std::array<std::uint8_t, 32> nonce{};
    std::vector<ReceivedFormat> formats;
    std::vector<ReceivedAudio> audio;
    std::vector<ReceivedStatus> statuses;
    std::vector<Notice> notices; // ERROR_NOTICE
    std::vector<std::uint16_t> stops;
    std::vector<std::uint64_t> pings; // values of the computer's PINGs, in order of arrival
    std::vector<Clock::time_point> pingTimes;
    std::vector<std::uint64_t> pongs;
    std::string alpn;

    bool answerPings = true;
    // The computer's IPv4 address: loopback, unless a test made a network of its own.
    std::string host = "127.0.0.1";
    // Kernel receive buffer of the socket when above 0 (set before connecting): a small one makes a phone
    // that stops reading back up the computer's queue quickly.
    int receiveBufferBytes = 0;
    // Decode AUDIO samples (the benchmark turns it off and reads only the headers).
    bool decodeSamples = true;

private:
    // The TLS client on the transport already set up (socket or memory), up to the end of the handshake.
    bool startTls(const Digest* pinned, std::string* error, Clock::time_point deadline);
    bool waitSocket(short events, Clock::time_point deadline);
    bool writeAll(const std::uint8_t* data, std::size_t n);
    void record(const Frame& frame);
    void fail(const std::string& text);

    int fd = -1;
    MemoryTransport* memory = nullptr; // while connected to one
    std::uint64_t memoryId = 0;
    SSL* ssl = nullptr;
    bool closed = false;
    std::string lastError;
    FrameParser parser;
    StreamFormat currentFormat;
};

// Interleaved samples of one epoch's AUDIO with that many channels, frames skipFrames up to
// skipFrames + frames of its first run of consecutively numbered packets that holds them, read from the
// phone until they are there; empty when they did not come.
std::vector<float> collectStream(SimulatedPhone& phone, std::uint32_t epoch, std::size_t channels,
                                 std::size_t skipFrames, std::size_t frames,
                                 SimulatedPhone::Duration timeout = SimulatedPhone::Duration(10000));

// The phone's frames: a 16-byte header (sender 1) and the payload.
std::vector<std::uint8_t> phoneFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> helloPayload(const std::string& name, std::uint32_t capabilities,
                                       std::uint8_t role = 2);
std::vector<std::uint8_t> pairRequestPayload(std::uint8_t method, const DeviceId& id,
                                             const std::string& secret, const std::string& name);
std::vector<std::uint8_t> authPayload(const DeviceId& id, const std::array<std::uint8_t, 32>& proof);
std::vector<std::uint8_t> u64Payload(std::uint64_t value);
std::vector<std::uint8_t> listenPayload(std::uint32_t listenOptions);

} // namespace brovanelle::test
