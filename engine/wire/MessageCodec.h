#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/wire/WireFormat.h"

namespace brovanelle
{

// Big-endian integers read from p, which must hold enough bytes.
std::uint16_t readU16(const std::uint8_t* p);
std::uint32_t readU32(const std::uint8_t* p);
std::uint64_t readU64(const std::uint8_t* p);

// Byte writers: each appends to the buffer, integers big-endian.
void putU8(std::vector<std::uint8_t>& buffer, std::uint8_t value);
void putU16(std::vector<std::uint8_t>& buffer, std::uint16_t value);
void putU32(std::vector<std::uint8_t>& buffer, std::uint32_t value);
void putU64(std::vector<std::uint8_t>& buffer, std::uint64_t value);
void putBytes(std::vector<std::uint8_t>& buffer, const void* data, std::size_t n);

// Appends the 16-byte header of a frame sent by the computer: magic, version 1, sender 2, type, flags 0,
// epoch and payload length.
void writeHeader(std::vector<std::uint8_t>& buffer, std::uint8_t type, std::uint32_t epoch,
                 std::uint32_t payloadLength);

// Encoders of the computer's messages. Each appends exactly one frame and never clears the buffer, so
// several frames can go out in one write. The engine reuses one buffer for all of them: once it has grown
// to the largest AUDIO frame, encoding allocates nothing. Over-long texts are cut to their limits.
void encodeHello(std::vector<std::uint8_t>& buffer, const Hello& hello);
void encodeStreamFormat(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, const StreamFormat& format);
// `samples` holds header.frames x channels interleaved floats. Returns false and appends nothing when the
// payload would exceed kMaxPayload, which every receiver refuses as a fatal error.
bool encodeAudioFloat(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, const AudioHeader& header,
                      std::uint8_t channels, const float* samples);
// As encodeAudioFloat, with each sample rounded to a 24-bit integer (full scale 8388608, clamped; NaN is
// sent as 0).
bool encodeAudioInt24(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, const AudioHeader& header,
                      std::uint8_t channels, const float* samples);
void encodeStatus(std::vector<std::uint8_t>& buffer, std::uint32_t epoch, std::uint32_t bits);
void encodePing(std::vector<std::uint8_t>& buffer, std::uint64_t value);
void encodePong(std::vector<std::uint8_t>& buffer, std::uint64_t value);
void encodeStop(std::vector<std::uint8_t>& buffer, std::uint16_t reason);
void encodeErrorNotice(std::vector<std::uint8_t>& buffer, const Notice& notice);
void encodePaired(std::vector<std::uint8_t>& buffer, const std::array<std::uint8_t, 16>& serverId,
                  const std::array<std::uint8_t, 32>& deviceKey);
void encodePairRejected(std::vector<std::uint8_t>& buffer, const Notice& notice);
void encodeChallenge(std::vector<std::uint8_t>& buffer, const std::array<std::uint8_t, 32>& nonce,
                     const std::array<std::uint8_t, 16>& serverId);
void encodeAuthOk(std::vector<std::uint8_t>& buffer);
void encodePairPending(std::vector<std::uint8_t>& buffer);

// Decoders of the phone's messages. Each reads only what the payload's length fields cover, takes texts
// byte for byte (no UTF-8 check), ignores surplus bytes, and returns no value when the payload does not fit
// the message's layout or limits.
std::optional<Hello> decodeHello(const std::uint8_t* payload, std::size_t size);
std::optional<AuthRequest> decodeAuth(const std::uint8_t* payload, std::size_t size);
std::optional<PairRequest> decodePairRequest(const std::uint8_t* payload, std::size_t size);
// PING and PONG.
std::optional<std::uint64_t> decodeU64(const std::uint8_t* payload, std::size_t size);
// LISTEN: an ignored value, then `options` (second).
std::optional<std::pair<std::uint32_t, std::uint32_t>> decodeListen(const std::uint8_t* payload,
                                                                    std::size_t size);

inline std::optional<Hello> decodeHello(const std::vector<std::uint8_t>& payload)
{
    return decodeHello(payload.data(), payload.size());
}
inline std::optional<AuthRequest> decodeAuth(const std::vector<std::uint8_t>& payload)
{
    return decodeAuth(payload.data(), payload.size());
}
inline std::optional<PairRequest> decodePairRequest(const std::vector<std::uint8_t>& payload)
{
    return decodePairRequest(payload.data(), payload.size());
}
inline std::optional<std::uint64_t> decodeU64(const std::vector<std::uint8_t>& payload)
{
    return decodeU64(payload.data(), payload.size());
}
inline std::optional<std::pair<std::uint32_t, std::uint32_t>>
decodeListen(const std::vector<std::uint8_t>& payload)
{
    return decodeListen(payload.data(), payload.size());
}

// The longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8 character.
std::string cutUtf8(const std::string& text, std::size_t max);

} // namespace brovanelle
