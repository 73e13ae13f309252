#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/store/DeviceId.h"

namespace brovanelle
{

// Every message between the computer and a phone is one frame: a 16-byte header (magic "BVNL", version,
// sender, type, flags, epoch, payload length) and its payload. Integers are big-endian; audio samples are
// little-endian.
constexpr std::uint8_t kFrameMagic[4] = {'B', 'V', 'N', 'L'};
constexpr std::uint8_t kWireVersion = 1;
constexpr std::uint8_t kSenderComputer = 2;
constexpr std::size_t kHeaderSize = 16;
constexpr std::uint32_t kMaxPayload = 65536;
constexpr std::size_t kMaxFrameSize = kHeaderSize + kMaxPayload;

// Size of the fixed part of an AUDIO payload, before the samples.
constexpr std::size_t kAudioHeaderSize = 20;

// Longest texts on the wire, in bytes.
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxSecretLength = 32;
constexpr std::size_t kMaxNoticeText = 256;

struct MessageType
{
    enum : std::uint8_t
    {
        hello = 1,
        listen = 2,
        streamFormat = 3,
        audio = 4,
        status = 5,
        ping = 6,
        pong = 7,
        stop = 8,
        errorNotice = 9,
        pairRequest = 16,
        paired = 17,
        pairRejected = 18,
        challenge = 19,
        auth = 20,
        authOk = 21,
        pairPending = 22,
    };
};

// HELLO `role`.
struct Role
{
    enum : std::uint8_t
    {
        computer = 1,
        phone = 2,
    };
};

// STREAM_FORMAT `encoding`.
struct Encoding
{
    enum : std::uint8_t
    {
        float32 = 1,
        int24 = 2,
    };
};

// HELLO `capabilities` bits. The computer announces kCapabilitiesOfComputer in its own HELLO.
constexpr std::uint32_t kCapabilitiesOfComputer = 1;
constexpr std::uint32_t kCapabilityMultichannel = 2;
constexpr std::uint32_t kCapabilityInt24 = 4;

// LISTEN `options` bits.
constexpr std::uint32_t kOptionStereo = 1;
constexpr std::uint32_t kOptionCompact = 2;

// STATUS `bits`.
constexpr std::uint32_t kStatusSilent = 1;
constexpr std::uint32_t kStatusAudioLost = 2;
constexpr std::uint32_t kStatusOffline = 4;

// STOP `reason` from the computer.
struct StopReason
{
    enum : std::uint16_t
    {
        sharingStopped = 1,
        replaced = 2,
    };
};

// ERROR_NOTICE codes; the connection is closed right after the notice.
struct ErrorCode
{
    enum : std::uint16_t
    {
        tooManyPhones = 2,
        badMessage = 3,
        notPaired = 4,
    };
};

// PAIR_REJECTED codes.
struct RejectCode
{
    enum : std::uint16_t
    {
        secretRefused = 1,
        expired = 2,
        declined = 3,
        tooManyWrongCodes = 4,
        notOpen = 5,
    };
};

// PAIR_REQUEST `method`.
struct PairMethod
{
    enum : std::uint8_t
    {
        qrToken = 1,
        code = 2,
    };
};

// Channel layouts of a stream, also the layout numbers of the processor and the AudioFifo. 0 stands for a
// channel count that matches no layout.
struct LayoutId
{
    enum : std::uint8_t
    {
        unknown = 0,
        mono = 1,
        stereo = 2,
        surround51 = 3,
        surround71 = 4,
        surround514 = 5,
        surround712 = 6,
        surround714 = 7,
    };
};

// Channels of a layout; 0 for any id outside the table.
std::uint8_t channelsOfLayout(std::uint8_t layoutId);
// "Mono", "Stereo", "5.1", "7.1", "5.1.4", "7.1.2", "7.1.4", or "Unknown".
const char* nameOfLayout(std::uint8_t layoutId);

struct Hello
{
    std::uint8_t role = 0;
    std::uint32_t capabilities = 0;
    std::string name;
};

struct AuthRequest
{
    DeviceId deviceId{};
    std::array<std::uint8_t, 32> proof{};
};

struct PairRequest
{
    std::uint8_t method = 0;
    DeviceId deviceId{};
    std::string secret; // raw bytes: the QR token's 16 bytes or the code's six ASCII digits
    std::string name;
};

struct StreamFormat
{
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    std::uint8_t encoding = 0;
    std::uint16_t framesPerPacket = 0;
    std::uint8_t layoutId = 0;
};

struct AudioHeader
{
    std::uint64_t packetNumber = 0;
    std::uint64_t samplePosition = 0;
    std::uint16_t frames = 0;
};

struct Notice
{
    std::uint16_t code = 0;
    std::string text;
};

} // namespace brovanelle
