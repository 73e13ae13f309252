/*
 * Pins down the exact bytes that the message encoders append to a buffer, and the conversions they
 * rest on. A table of cases pairs an encoder call with its expected frame, and three parameterized
 * tests run each case: into an empty buffer, behind existing bytes, and through FrameParser.
 * Further tests look at audio in detail: rounding and clamping to 24 bits, the bit patterns of
 * floats, the payload limit and reuse of the buffer's storage. The last one covers cutUtf8, which
 * has to shorten text without splitting a character.
 */
#include "engine/wire/MessageCodec.h"
#include "engine/wire/Frame.h"
#include "tests/support/HexBytes.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace brovanelle
{
namespace
{

using Bytes = std::vector<std::uint8_t>;
using test::concat;
using test::hexBytes;
using test::textBytes;
using test::toHex;

// Gives N consecutive values from first, wrapping after 255. Different starting values make two
// neighbouring arrays easy to tell apart: counting<16>(0x00) ends at 0f and counting<32>(0x20)
// runs from 20 to 3f, so a swapped order would show.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first)
{
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

template <std::size_t N>
Bytes asBytes(const std::array<std::uint8_t, N>& bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

// Four samples, sent as two frames of two channels. Negative zero is there because its sign bit
// must survive, as 00000080 on the wire.
const float kFloatSamples[] = {1.0f, -2.5f, 0.0f, -0.0f};
// One frame of three channels. 1.0 lies one step above the 24-bit range and is clamped to 7fffff,
// while -1.0 fits exactly as 800000.
const float kInt24Samples[] = {1.0f, -1.0f, 0.5f};

struct EncoderCase
{
    const char* name;
    // Appends one message to the buffer it is given, so the same case can run on an empty buffer
    // and on one that already holds bytes.
    std::function<void(Bytes&)> encode;
    Bytes expected;
};

class Encoder : public ::testing::TestWithParam<EncoderCase>
{
};

TEST_P(Encoder, WritesTheFrameByteForByte)
{
    const EncoderCase& c = GetParam();
    Bytes buffer;
    c.encode(buffer);
    // Both sides are turned into hex text so that a mismatch prints as readable bytes.
    EXPECT_EQ(toHex(buffer), toHex(c.expected));
}

// Whatever the buffer held before stays in front of the new frame.
TEST_P(Encoder, AppendsToWhatTheBufferHolds)
{
    const EncoderCase& c = GetParam();
    // With three bytes in front, a payload length worked out from the total buffer size would come
    // out wrong and fail the comparison.
    Bytes buffer = hexBytes("aabbcc");
    c.encode(buffer);
    EXPECT_EQ(toHex(buffer), toHex(concat({hexBytes("aabbcc"), c.expected})));
}

// Every frame the computer writes is one the frame parser accepts whole.
TEST_P(Encoder, WritesAFrameThatParsesBack)
{
    const EncoderCase& c = GetParam();
    Bytes buffer;
    c.encode(buffer);
    FrameParser parser;
    ASSERT_TRUE(parser.feed(buffer.data(), buffer.size()));
    const auto frame = parser.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sender, kSenderComputer);
    // Offset 6 is the type byte, behind four bytes of magic, the version and the sender.
    EXPECT_EQ(frame->type, c.expected[6]);
    // Everything behind the 16-byte header must be the payload, so the length field has to cover
    // exactly the rest of the buffer.
    EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.end()), frame->payload);
    EXPECT_FALSE(parser.next());
    EXPECT_EQ(parser.bufferedBytes(), 0u);
}

const std::string kLongName = std::string(63, 'n') + "\xc3\xa9"; // 65 bytes, the last character cut whole

// Header numbers are written highest byte first, while audio samples go lowest byte first. The
// last eight digits of each header are the payload length: for audioFloat it is 0x24 = 36, a
// 20-byte audio header and four samples of 4 bytes; for audioInt24 it is 0x1d = 29, the same 20
// bytes and three samples of 3. An assertion inside a lambda returns from that lambda only, and
// the byte comparison then fails as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Encoder,
    ::testing::Values(
        EncoderCase{"ping", [](Bytes& b) { encodePing(b, 0x0102030405060708); },
                    hexBytes("42564e4c 01 02 06 00 00000000 00000008 0102030405060708")},
        EncoderCase{"pong", [](Bytes& b) { encodePong(b, 0xfffffffffffffffe); },
                    hexBytes("42564e4c 01 02 07 00 00000000 00000008 fffffffffffffffe")},
        EncoderCase{"status", [](Bytes& b) { encodeStatus(b, 0x01020304, 5); },
                    hexBytes("42564e4c 01 02 05 00 01020304 00000008 00000005 00000000")},
        EncoderCase{"stop", [](Bytes& b) { encodeStop(b, StopReason::replaced); },
                    hexBytes("42564e4c 01 02 08 00 00000000 00000004 0002 0000")},
        EncoderCase{"streamFormat",
                    [](Bytes& b) {
                        // The payload reads 0000bb80 for 48000, 0c for 12, 02 for int24, 01e0 for
                        // 480 and 07, then three zero bytes that fill it up to 12.
                        encodeStreamFormat(b, 3, StreamFormat{48000, 12, Encoding::int24, 480, 7});
                    },
                    hexBytes("42564e4c 01 02 03 00 00000003 0000000c 0000bb80 0c 02 01e0 07 00 0000")},
        EncoderCase{"hello",
                    [](Bytes& b) {
                        // Eight fixed bytes, which include the two-byte length of the name, come
                        // before the name itself: 8 + 6 = 14, or 0x0e.
                        encodeHello(b, Hello{Role::computer, 1, "Studio"});
                    },
                    concat({hexBytes("42564e4c 01 02 01 00 00000000 0000000e 01 00 0006 00000001"),
                            textBytes("Studio")})},
        EncoderCase{"helloEmptyName",
                    [](Bytes& b) {
                        // An empty name still leaves the eight fixed bytes, with a name length of
                        // 0.
                        encodeHello(b, Hello{Role::computer, 1, ""});
                    },
                    hexBytes("42564e4c 01 02 01 00 00000000 00000008 01 00 0000 00000001")},
        EncoderCase{"helloNameCutBeforeACharacter",
                    [](Bytes& b) {
                        // Only 63 of the 65 bytes go out, since a cut after 64 would leave half of
                        // the two-byte character. The name length is 0x3f = 63 and the payload 8 +
                        // 63 = 71, or 0x47.
                        encodeHello(b, Hello{Role::computer, 1, kLongName});
                    },
                    concat({hexBytes("42564e4c 01 02 01 00 00000000 00000047 01 00 003f 00000001"),
                            textBytes(std::string(63, 'n'))})},
        EncoderCase{"errorNotice",
                    [](Bytes& b) {
                        // A notice is a two-byte code, a two-byte text length and the text: 4 + 14
                        // = 18, or 0x12.
                        encodeErrorNotice(b, Notice{3, "expected HELLO"});
                    },
                    concat({hexBytes("42564e4c 01 02 09 00 00000000 00000012 0003 000e"),
                            textBytes("expected HELLO")})},
        EncoderCase{"errorNoticeTextOf256",
                    [](Bytes& b) {
                        // A text of 256 bytes goes out whole, with length 0x0100 and a payload of
                        // 260, or 0x104.
                        encodeErrorNotice(b, Notice{4, std::string(256, 't')});
                    },
                    concat({hexBytes("42564e4c 01 02 09 00 00000000 00000104 0004 0100"),
                            textBytes(std::string(256, 't'))})},
        EncoderCase{"pairRejected",
                    [](Bytes& b) {
                        encodePairRejected(b, Notice{5, "Pairing isn't open on the computer."});
                    },
                    concat({hexBytes("42564e4c 01 02 12 00 00000000 00000027 0005 0023"),
                            textBytes("Pairing isn't open on the computer.")})},
        EncoderCase{"pairRejectedTextCut",
                    // Bytes 255 to 257 are one three-byte character: 255 bytes remain.
                    [](Bytes& b) {
                        // The text has 255 + 3 + 42 = 300 bytes. The length field must give the
                        // shortened size, 0x00ff, and the payload length must follow it: 4 + 255 =
                        // 259, or 0x103.
                        encodePairRejected(
                            b, Notice{1, std::string(255, 'x') + "\xe2\x82\xac" + std::string(42, 'y')});
                    },
                    concat({hexBytes("42564e4c 01 02 12 00 00000000 00000103 0001 00ff"),
                            textBytes(std::string(255, 'x'))})},
        EncoderCase{"paired", [](Bytes& b) { encodePaired(b, counting<16>(0x00), counting<32>(0x20)); },
                    concat({hexBytes("42564e4c 01 02 11 00 00000000 00000030"), asBytes(counting<16>(0x00)),
                            asBytes(counting<32>(0x20))})},
        EncoderCase{"challenge", [](Bytes& b) { encodeChallenge(b, counting<32>(0xa0), counting<16>(0x00)); },
                    concat({hexBytes("42564e4c 01 02 13 00 00000000 00000030"), asBytes(counting<32>(0xa0)),
                            asBytes(counting<16>(0x00))})},
        EncoderCase{"authOk", [](Bytes& b) { encodeAuthOk(b); },
                    hexBytes("42564e4c 01 02 15 00 00000000 00000004 00000000")},
        EncoderCase{"pairPending", [](Bytes& b) { encodePairPending(b); },
                    hexBytes("42564e4c 01 02 16 00 00000000 00000004 00000000")},
        EncoderCase{
            "audioFloat",
            [](Bytes& b)
            { ASSERT_TRUE(encodeAudioFloat(b, 9, AudioHeader{0x0102030405060708, 480, 2}, 2, kFloatSamples)); },
            hexBytes("42564e4c 01 02 04 00 00000009 00000024 0102030405060708 00000000000001e0 0002 0000"
                     " 0000803f 000020c0 00000000 00000080")},
        EncoderCase{
            "audioInt24",
            [](Bytes& b) { ASSERT_TRUE(encodeAudioInt24(b, 9, AudioHeader{0, 0, 1}, 3, kInt24Samples)); },
            hexBytes("42564e4c 01 02 04 00 00000009 0000001d 0000000000000000 0000000000000000 0001 0000"
                     " ffff7f 000080 000040")},
        EncoderCase{
            "audioNoChannels",
            [](Bytes& b) { ASSERT_TRUE(encodeAudioFloat(b, 1, AudioHeader{5, 2400, 480}, 0, nullptr)); },
            hexBytes("42564e4c 01 02 04 00 00000001 00000014 0000000000000005 0000000000000960 01e0 0000")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Two encoders run on one buffer must give the same bytes as two separate buffers joined, so both
// messages can be sent from a single buffer.
TEST(Encoder, PutsTheComputersHelloAndChallengeInOneBuffer)
{
    Bytes together;
    encodeHello(together, Hello{Role::computer, 1, "Desk"});
    encodeChallenge(together, counting<32>(1), counting<16>(2));

    Bytes hello, challenge;
    encodeHello(hello, Hello{Role::computer, 1, "Desk"});
    encodeChallenge(challenge, counting<32>(1), counting<16>(2));
    EXPECT_EQ(together, concat({hello, challenge}));
}

// The 24-bit value of one sample: the three bytes after the AUDIO header, lowest first.
Bytes int24Of(float sample)
{
    Bytes buffer;
    // EXPECT is used because the fatal ASSERT macros need a function that returns void.
    EXPECT_TRUE(encodeAudioInt24(buffer, 1, AudioHeader{0, 0, 1}, 1, &sample));
    return Bytes(buffer.end() - 3, buffer.end());
}

TEST(Int24Samples, AreRoundedHalfToEvenAndClamped)
{
    // One step of the 24-bit scale, 2 to the power of -23. A float holds it exactly, so the
    // half-way cases below are true ties and not near misses.
    const float lsb = 1.0f / 8388608.0f;
    // Samples are scaled by 8388608, rounded and clamped to -8388608 to 8388607, so 0.5 becomes
    // 4194304 = 0x400000, written 00 00 40. Infinities clamp like other values that are too large,
    // and a NaN of either sign becomes 0.
    const struct
    {
        float sample;
        const char* bytes;
    } cases[] = {
        {0.0f, "000000"},
        {-0.0f, "000000"},
        {1.0f, "ffff7f"},
        {-1.0f, "000080"},
        {0.5f, "000040"},
        {-0.5f, "0000c0"},
        {lsb, "010000"},
        {-lsb, "ffffff"},
        {0.5f * lsb, "000000"},   // half way: to the even 0
        {1.5f * lsb, "020000"},   // half way: to the even 2
        {2.5f * lsb, "020000"},   // half way: to the even 2
        {-1.5f * lsb, "feffff"},  // -2
        {0.75f * lsb, "010000"},  // nearest
        {0.99999994f, "ffff7f"},  // 8388607.5 rounds to 8388608, then clamps
        {-0.99999994f, "000080"}, // -8388607.5 rounds to the even -8388608, within range
        {-0.99999988f, "010080"}, // -8388607 exactly
        {2.0f, "ffff7f"},
        {-3.0f, "000080"},
        {std::numeric_limits<float>::max(), "ffff7f"},
        {std::numeric_limits<float>::lowest(), "000080"},
        {std::numeric_limits<float>::infinity(), "ffff7f"},
        {-std::numeric_limits<float>::infinity(), "000080"},
        {std::numeric_limits<float>::quiet_NaN(), "000000"},
        {-std::numeric_limits<float>::quiet_NaN(), "000000"},
        {std::numeric_limits<float>::denorm_min(), "000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(int24Of(c.sample)), toHex(hexBytes(c.bytes))) << c.sample;
}

TEST(Int24Samples, FollowTheCurrentRoundingMode)
{
    // Half a step, a value that rounding to nearest turns into 0. Rounding upward must give 1 and
    // rounding -0.5 downward must give -1, or ff ff ff.
    const float half = 0.5f / 8388608.0f;
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    const Bytes up = int24Of(half);
    ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
    const Bytes down = int24Of(-half);
    // The rounding mode belongs to the thread and outlives the test, so it is set back before the
    // results are compared; the half-to-even cases rely on rounding to nearest.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(toHex(up), "01 00 00");
    EXPECT_EQ(toHex(down), "ff ff ff");
}

TEST(FloatSamples, GoOutLittleEndianAsTheyLieInMemory)
{
    // Besides 1.0 and -2.5 these include negative zero, the smallest denormal, both infinities and
    // a NaN with an extra low bit set. The encoder has to pass the bits through unchanged.
    const std::uint32_t patterns[] = {0x3f800000, 0xc0200000, 0x80000000, 0x00000001,
                                      0x7f800000, 0xff800000, 0x7fc00001, 0x12345678};
    float samples[std::size(patterns)];
    // Copies the bits as they are; assigning the integers would convert their numeric values to
    // float.
    std::memcpy(samples, patterns, sizeof(samples));
    Bytes buffer;
    ASSERT_TRUE(encodeAudioFloat(buffer, 1, AudioHeader{0, 0, std::size(patterns)}, 1, samples));
    // 16 bytes of frame header, 20 of audio header and 4 for each of the eight samples make 68.
    ASSERT_EQ(buffer.size(), 16 + 20 + 4 * std::size(patterns));
    for (std::size_t i = 0; i < std::size(patterns); ++i)
    {
        const std::uint8_t* p = buffer.data() + 36 + 4 * i;
        // Putting the value together by shifts makes the check independent of the byte order of
        // the machine. The top byte is widened to unsigned first, because 0x80 or more shifted by
        // 24 would not fit in a signed int.
        const std::uint32_t value = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
        EXPECT_EQ(value, patterns[i]) << i;
    }
}

// The largest AUDIO frames that fit the 65536-byte payload limit, and the first that do not: a frame
// over the limit would make every phone drop the connection, so none is written.
TEST(AudioFrames, AreWrittenUpToThePayloadLimitOnly)
{
    // The payload is 20 bytes plus frames * channels * sample size. For one float channel, 16379
    // frames give 20 + 65516 = 65536, exactly the limit, and 16380 give 65540. For one int24
    // channel, 21838 give 65534 and 21839 give 65537. With 12 float channels, 1364 give 65492 and
    // 1365 give 65540. The cases of 65535 frames by 255 channels reach tens of millions of bytes,
    // so the size must not be computed in 16 bits.
    const struct
    {
        bool int24;
        std::uint16_t frames;
        std::uint8_t channels;
        bool written;
    } cases[] = {
        {false, 480, 12, true},     {true, 480, 12, true},    {false, 16379, 1, true},
        {false, 16380, 1, false},   {true, 21838, 1, true},   {true, 21839, 1, false},
        {false, 1364, 12, true},    {false, 1365, 12, false}, {true, 65535, 255, false},
        {false, 65535, 255, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.channels) +
                     (c.int24 ? " int24" : " float"));
        // The samples exist in full even for the refused cases, so the pointer handed over matches
        // the stated frame and channel counts.
        const std::vector<float> samples(std::size_t(c.frames) * c.channels, 0.25f);
        const AudioHeader header{7, 8, c.frames};
        Bytes buffer = hexBytes("0102");
        const bool written = c.int24 ? encodeAudioInt24(buffer, 1, header, c.channels, samples.data())
                                     : encodeAudioFloat(buffer, 1, header, c.channels, samples.data());
        EXPECT_EQ(written, c.written);
        if (!c.written)
        {
            // A refusal must leave the buffer as it was, without a header that has no payload
            // behind it.
            EXPECT_EQ(buffer, hexBytes("0102")) << "nothing appended";
            continue;
        }
        const std::size_t payload = 20 + samples.size() * (c.int24 ? 3 : 4);
        ASSERT_EQ(buffer.size(), 2 + 16 + payload);
        FrameParser parser;
        // The two bytes put in front are not part of the frame; fed to the parser, they would be
        // taken for its magic.
        ASSERT_TRUE(parser.feed(buffer.data() + 2, buffer.size() - 2));
        const auto frame = parser.next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->length, payload);
    }
}

TEST(AudioFrames, AllocateNothingOnceTheBufferHasGrown)
{
    const std::vector<float> samples(480 * 12, 0.1f);
    Bytes buffer;
    // Room for exactly one frame: 480 frames of 12 channels at 4 bytes are 480 * 48 = 23040, plus
    // 16 and 20 bytes of headers.
    buffer.reserve(480 * 48 + 36);
    const std::uint8_t* storage = buffer.data();
    for (int i = 0; i < 3; ++i)
    {
        // Clearing a vector keeps its capacity, so later rounds write into the same storage.
        buffer.clear();
        ASSERT_TRUE(encodeAudioFloat(buffer, 1, AudioHeader{std::uint64_t(i), 0, 480}, 12, samples.data()));
        EXPECT_EQ(buffer.size(), 480u * 48 + 36);
        // An unchanged address shows that the vector was not reallocated while the frame was
        // written.
        EXPECT_EQ(buffer.data(), storage);
    }
}

// max counts bytes, not characters, and expected may be shorter than max when the limit falls
// inside a character.
struct CutCase
{
    std::string text;
    std::size_t max;
    std::string expected;
};

TEST(CutUtf8, NeverCutsInsideACharacter)
{
    const std::string euro = "\xe2\x82\xac";      // three bytes
    // Kept as a string of its own because a hex escape in a literal takes in each hex digit that
    // follows: a letter b written right after it would become part of the last escape.
    const std::string emoji = "\xf0\x9f\x8e\xb5"; // four bytes
    // The euro sign fills bytes 255 to 257, so limits of 255 and 256 both leave 255 bytes, while
    // 258 lets it in whole.
    const std::string threeHundred = std::string(255, 'a') + euro + std::string(42, 'b');
    // The expected results follow one rule: if the first byte left out is a continuation byte, the
    // cut moves back to the start of that character. For "a" and the emoji, limits 2 and 4 fall
    // inside the four bytes and give "a", and 5 keeps everything. Going back through nothing but
    // continuation bytes ends at 0 with an empty result.
    const CutCase cases[] = {
        {"", 0, ""},
        {"", 5, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"abc", 0, ""},
        {threeHundred, 256, std::string(255, 'a')},
        {threeHundred, 258, std::string(255, 'a') + euro},
        {threeHundred, 255, std::string(255, 'a')},
        {"a" + emoji, 1, "a"},
        {"a" + emoji, 2, "a"},
        {"a" + emoji, 4, "a"},
        {"a" + emoji, 5, "a" + emoji},
        {"a" + emoji + "b", 5, "a" + emoji},
        {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
        // Not UTF-8: a run of continuation bytes gives nothing; a stray lead byte is kept like any byte.
        {"\x80\x80\x80\x80", 2, ""},
        {"ab\xe2", 2, "ab"},
        {"a\xe2z", 2, "a\xe2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cutUtf8(c.text, c.max), c.expected) << toHex(textBytes(c.text)) << " cut to " << c.max;
}

} // namespace
} // namespace brovanelle
