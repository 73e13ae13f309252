/*
 * Writes the computer's messages as framed bytes and reads the payloads a phone sends. Each
 * encoder appends to the caller's buffer, calling writeHeader with the payload length before
 * adding the fields, so that length must match what follows. Decoders get a payload without its
 * header, check its size before reading and return no value if it is too short. Integers are
 * big-endian, whereas audio samples are little-endian.
 */
#include "engine/wire/MessageCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brovanelle
{

namespace
{

// Takes exactly n bytes, zero bytes included, and does not check that they are valid UTF-8.
std::string readText(const std::uint8_t* p, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// ERROR_NOTICE and PAIR_REJECTED share one layout: code, text length, text.
void encodeNotice(std::vector<std::uint8_t>& buffer, std::uint8_t type, const Notice& notice)
{
    // Cut first, because both the payload length and the text length count the shortened text. The
    // latter is a 16-bit field, so kMaxNoticeText must stay below 65536.
    const std::string text = cutUtf8(notice.text, kMaxNoticeText);
    writeHeader(buffer, type, 0, static_cast<std::uint32_t>(4 + text.size()));
    putU16(buffer, notice.code);
    putU16(buffer, static_cast<std::uint16_t>(text.size()));
    putBytes(buffer, text.data(), text.size());
}

void encodeZeroPayload(std::vector<std::uint8_t>& buffer, std::uint8_t type)
{
    writeHeader(buffer, type, 0, 4);
    putU32(buffer, 0);
}

// Appends the header and fixed fields of an AUDIO frame and returns where its samples go, or null when
// the frame would be larger than a receiver accepts.
std::uint8_t* beginAudio(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, const AudioHeader& header,
                         std::size_t samples, std::size_t sampleSize)
{
    const std::size_t payloadLength = kAudioHeaderSize + samples * sampleSize;
    // Checked before anything is appended, so a refused frame leaves the buffer as it was.
    if (payloadLength > kMaxPayload)
        return nullptr;
    writeHeader(buffer, MessageType::audio, epoch, static_cast<std::uint32_t>(payloadLength));
    putU64(buffer, header.packetNumber);
    putU64(buffer, header.samplePosition);
    putU16(buffer, header.frames);
    putU16(buffer, 0);
    // The position is taken after the fixed fields, 8 + 8 + 2 + 2 = 20 bytes, which
    // kAudioHeaderSize has to match. The returned pointer holds only until the buffer next grows.
    const std::size_t start = buffer.size();
    buffer.resize(start + samples * sampleSize);
    return buffer.data() + start;
}

std::int32_t toInt24(float sample)
{
    // Rounded in double with the current rounding mode (half to even by default), then clamped. NaN has no
    // integer value; converting it would be undefined, so it goes out as silence.
    double v = std::nearbyint(static_cast<double>(sample) * 8388608.0);
    if (std::isnan(v))
        return 0;
    // 1.0 scales to 8388608, one above the largest 24-bit value, and goes out as 8388607, while
    // -1.0 fits exactly. Infinities are clamped as well, which keeps the conversion below defined.
    v = std::min(v, 8388607.0);
    v = std::max(v, -8388608.0);
    return static_cast<std::int32_t>(v);
}

} // namespace

std::uint16_t readU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t readU32(const std::uint8_t* p)
{
    // Each byte is widened before shifting; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t readU64(const std::uint8_t* p)
{
    // The high half comes first, matching putU64.
    return (std::uint64_t(readU32(p)) << 32) | readU32(p + 4);
}

void putU8(std::vector<std::uint8_t>& buffer, std::uint8_t value)
{
    buffer.push_back(value);
}

void putU16(std::vector<std::uint8_t>& buffer, std::uint16_t value)
{
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    buffer.insert(buffer.end(), bytes, bytes + 2);
}

void putU32(std::vector<std::uint8_t>& buffer, std::uint32_t value)
{
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24),
                                   static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    buffer.insert(buffer.end(), bytes, bytes + 4);
}

void putU64(std::vector<std::uint8_t>& buffer, std::uint64_t value)
{
    putU32(buffer, static_cast<std::uint32_t>(value >> 32));
    putU32(buffer, static_cast<std::uint32_t>(value));
}

void putBytes(std::vector<std::uint8_t>& buffer, const void* data, std::size_t n)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer.insert(buffer.end(), bytes, bytes + n);
}

// Appends the 16 bytes FrameParser expects: magic, version, sender, type, flags, epoch, payload
// length. The length is written as given and is not compared with what the caller adds later.
void writeHeader(std::vector<std::uint8_t>& buffer, std::uint8_t type, std::uint32_t epoch,
                 std::uint32_t payloadLength)
{
    putBytes(buffer, kFrameMagic, sizeof(kFrameMagic));
    putU8(buffer, kWireVersion);
    putU8(buffer, kSenderComputer);
    putU8(buffer, type);
    putU8(buffer, 0);
    putU32(buffer, epoch);
    putU32(buffer, payloadLength);
}

void encodeHello(std::vector<std::uint8_t>& buffer, const Hello& hello)
{
    const std::string name = cutUtf8(hello.name, kMaxNameLength);
    // The 8 fixed bytes are role 1, zero 1, name length 2 and capabilities 4; decodeHello reads
    // the same layout.
    writeHeader(buffer, MessageType::hello, 0, static_cast<std::uint32_t>(8 + name.size()));
    putU8(buffer, hello.role);
    putU8(buffer, 0);
    putU16(buffer, static_cast<std::uint16_t>(name.size()));
    putU32(buffer, hello.capabilities);
    putBytes(buffer, name.data(), name.size());
}

void encodeStreamFormat(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, const StreamFormat& format)
{
    // 12 = 4 + 1 + 1 + 2 + 1 + 1 + 2, the last two being zero filler. A field added here must
    // change this number too.
    writeHeader(buffer, MessageType::streamFormat, epoch, 12);
    putU32(buffer, format.sampleRate);
    putU8(buffer, format.channels);
    putU8(buffer, format.encoding);
    putU16(buffer, format.framesPerPacket);
    putU8(buffer, format.layoutId);
    putU8(buffer, 0);
    putU16(buffer, 0);
}

// Reads frames times channels consecutive floats from samples: 240 frames of 2 channels are 480
// floats and 1920 bytes. Returns false, with nothing appended, when they do not fit one payload.
bool encodeAudioFloat(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, const AudioHeader& header,
                      std::uint8_t channels, const float* samples)
{
    const std::size_t count = std::size_t(header.frames) * channels;
    std::uint8_t* out = beginAudio(buffer, epoch, header, count, 4);
    if (out == nullptr)
        return false;
    for (std::size_t i = 0; i < count; ++i, out += 4)
    {
        std::uint32_t bits;
        // Copies the float's bit pattern without breaking aliasing rules; the shifts then give the
        // same byte order on any host.
        std::memcpy(&bits, samples + i, 4);
        out[0] = static_cast<std::uint8_t>(bits);
        out[1] = static_cast<std::uint8_t>(bits >> 8);
        out[2] = static_cast<std::uint8_t>(bits >> 16);
        out[3] = static_cast<std::uint8_t>(bits >> 24);
    }
    return true;
}

bool encodeAudioInt24(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, const AudioHeader& header,
                      std::uint8_t channels, const float* samples)
{
    const std::size_t count = std::size_t(header.frames) * channels;
    std::uint8_t* out = beginAudio(buffer, epoch, header, count, 3);
    if (out == nullptr)
        return false;
    for (std::size_t i = 0; i < count; ++i, out += 3)
    {
        // Going through unsigned keeps the two's complement bits: 0.5 becomes 4194304, or
        // 0x400000, sent as 00 00 40, and a value of -1 is sent as FF FF FF.
        const auto v = static_cast<std::uint32_t>(toInt24(samples[i]));
        out[0] = static_cast<std::uint8_t>(v);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v >> 16);
    }
    return true;
}

void encodeStatus(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, std::uint32_t bits)
{
    writeHeader(buffer, MessageType::status, epoch, 8);
    putU32(buffer, bits);
    putU32(buffer, 0);
}

void encodePing(std::vector<std::uint8_t>& buffer, std::uint64_t value)
{
    writeHeader(buffer, MessageType::ping, 0, 8);
    putU64(buffer, value);
}

void encodePong(std::vector<std::uint8_t>& buffer, std::uint64_t value)
{
    writeHeader(buffer, MessageType::pong, 0, 8);
    putU64(buffer, value);
}

void encodeStop(std::vector<std::uint8_t>& buffer, std::uint16_t reason)
{
    writeHeader(buffer, MessageType::stop, 0, 4);
    putU16(buffer, reason);
    putU16(buffer, 0);
}

void encodeErrorNotice(std::vector<std::uint8_t>& buffer, const Notice& notice)
{
    encodeNotice(buffer, MessageType::errorNotice, notice);
}

// The payload is the 16-byte id followed by the 32-byte key. encodeChallenge also has 48 bytes but
// puts its 32-byte part first, so the two layouts are not interchangeable.
void encodePaired(std::vector<std::uint8_t>& buffer, const std::array<std::uint8_t, 16>& serverId,
                  const std::array<std::uint8_t, 32>& deviceKey)
{
    writeHeader(buffer, MessageType::paired, 0, 48);
    putBytes(buffer, serverId.data(), serverId.size());
    putBytes(buffer, deviceKey.data(), deviceKey.size());
}

void encodePairRejected(std::vector<std::uint8_t>& buffer, const Notice& notice)
{
    encodeNotice(buffer, MessageType::pairRejected, notice);
}

void encodeChallenge(std::vector<std::uint8_t>& buffer, const std::array<std::uint8_t, 32>& nonce,
                     const std::array<std::uint8_t, 16>& serverId)
{
    writeHeader(buffer, MessageType::challenge, 0, 48);
    putBytes(buffer, nonce.data(), nonce.size());
    putBytes(buffer, serverId.data(), serverId.size());
}

void encodeAuthOk(std::vector<std::uint8_t>& buffer)
{
    encodeZeroPayload(buffer, MessageType::authOk);
}

void encodePairPending(std::vector<std::uint8_t>& buffer)
{
    encodeZeroPayload(buffer, MessageType::pairPending);
}

std::optional<Hello> decodeHello(const std::uint8_t* payload, std::size_t size)
{
    // The fixed part must be there before its length field can be read; the second check then
    // covers the name. Bytes after the name are accepted and ignored.
    if (size < 8)
        return std::nullopt;
    const std::uint8_t role = payload[0];
    const std::size_t nameLength = readU16(payload + 2);
    if ((role != Role::computer && role != Role::phone) || nameLength > kMaxNameLength ||
        size < 8 + nameLength)
        return std::nullopt;
    Hello hello;
    hello.role = role;
    hello.capabilities = readU32(payload + 4);
    hello.name = readText(payload + 8, nameLength);
    return hello;
}

// Only splits the payload into a 16-byte id and a 32-byte proof. Whether the proof is right is
// left to the caller.
std::optional<AuthRequest> decodeAuth(const std::uint8_t* payload, std::size_t size)
{
    if (size < 48)
        return std::nullopt;
    AuthRequest request;
    std::memcpy(request.deviceId.data(), payload, 16);
    std::memcpy(request.proof.data(), payload + 16, 32);
    return request;
}

std::optional<PairRequest> decodePairRequest(const std::uint8_t* payload, std::size_t size)
{
    // 20 = method 1, secret length 1, name length 2, device id 16.
    if (size < 20)
        return std::nullopt;
    const std::uint8_t method = payload[0];
    const std::size_t secretLength = payload[1];
    const std::size_t nameLength = readU16(payload + 2);
    // Both lengths come from the sender, so they are checked against the real size before any text
    // is read. A secret of 6 and a name of 5 need 31 bytes; with 30 the request is refused.
    if ((method != PairMethod::qrToken && method != PairMethod::code) || secretLength > kMaxSecretLength ||
        nameLength > kMaxNameLength || size < 20 + secretLength + nameLength)
        return std::nullopt;
    PairRequest request;
    request.method = method;
    std::memcpy(request.deviceId.data(), payload + 4, 16);
    request.secret = readText(payload + 20, secretLength);
    request.name = readText(payload + 20 + secretLength, nameLength);
    return request;
}

std::optional<std::uint64_t> decodeU64(const std::uint8_t* payload, std::size_t size)
{
    if (size < 8)
        return std::nullopt;
    return readU64(payload);
}

// Returns the two 32-bit values in payload order and leaves judging them to the caller.
std::optional<std::pair<std::uint32_t, std::uint32_t>> decodeListen(const std::uint8_t* payload,
                                                                    std::size_t size)
{
    if (size < 8)
        return std::nullopt;
    return std::make_pair(readU32(payload), readU32(payload + 4));
}

// Shortens text to at most max bytes without splitting a character.
std::string cutUtf8(const std::string& text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    std::size_t n = max;
    // text[n] is the first byte to be dropped, and it exists because the text is longer than max.
    // While it continues a character, the cut moves back: for bytes 61 C3 A9 and max 2, A9 moves n
    // to 1, C3 starts a character, and only 61 is kept.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

} // namespace brovanelle
