/*
 * Checks how FrameParser turns a byte stream into frames, however the bytes are cut into chunks.
 * Helpers build the wire form of expected frames, feed() takes it in pieces, drain() empties
 * next(), and expectFrames compares the outcome field by field. Parameterized suites cover the
 * verdict on a header and the lasting effect of a bad one, while the plain tests cover splitting,
 * buffering and reuse of one parser. A parser carries its unread bytes and its error from call to
 * call, so the order of feed() and next() is part of what is tested.
 */
#include "engine/wire/Frame.h"
#include "engine/wire/MessageCodec.h"
#include "tests/support/HexBytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brovanelle
{
namespace
{

using Bytes = std::vector<std::uint8_t>;
using test::concat;
using test::hexBytes;

// A header as a phone would send it, with every field chosen by the test.
Bytes header(std::uint8_t type, std::uint32_t epoch, std::uint32_t length, std::uint8_t sender = 1,
             std::uint8_t flags = 0)
{
    // The fixed header takes 16 bytes: four of magic, then version, sender, type and flags at
    // offsets 4 to 7, the epoch at 8 and the payload length at 12. The length is whatever the
    // caller passes, so a test can announce a payload that it does not supply.
    Bytes bytes = {'B', 'V', 'N', 'L', 1, sender, type, flags};
    putU32(bytes, epoch);
    putU32(bytes, length);
    return bytes;
}

// Holds just the fields that vary between frames here; frameBytes derives the length from the
// payload and leaves sender and flags at the defaults of header().
struct ExpectedFrame
{
    std::uint8_t type;
    std::uint32_t epoch;
    Bytes payload;
};

Bytes frameBytes(const ExpectedFrame& frame)
{
    return concat(
        {header(frame.type, frame.epoch, static_cast<std::uint32_t>(frame.payload.size())), frame.payload});
}

Bytes streamOf(const std::vector<ExpectedFrame>& frames)
{
    Bytes stream;
    for (const auto& frame : frames)
    {
        const Bytes bytes = frameBytes(frame);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

// Takes frames until next() returns an empty optional. An unfinished frame stays in the parser, so
// the caller can feed more and drain again.
std::vector<Frame> drain(FrameParser& parser)
{
    std::vector<Frame> out;
    while (auto frame = parser.next())
        out.push_back(std::move(*frame));
    return out;
}

// Sender 1 and flags 0 are the defaults of header(), so this suits frames built by frameBytes but
// not those with a chosen sender or flags.
void expectFrames(const std::vector<Frame>& got, const std::vector<ExpectedFrame>& want)
{
    // A fatal assertion returns from this helper but not from the test that called it. It has to
    // come first, since the loop indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].version, 1);
        EXPECT_EQ(got[i].sender, 1);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].flags, 0);
        EXPECT_EQ(got[i].epoch, want[i].epoch);
        EXPECT_EQ(got[i].length, want[i].payload.size());
        EXPECT_EQ(got[i].payload, want[i].payload);
    }
}

// Adds 7 per byte and wraps modulo 256, so neighbouring bytes differ and a payload shifted by a
// few bytes no longer compares equal. For example, pattern(48, 200) starts 200, 207 and reaches
// 256, stored as 0, at index 8.
Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Frames of every size class, among them payloads that look like headers and an empty one.
const std::vector<ExpectedFrame> kSmallStream = {
    {6, 0, hexBytes("0102030405060708")},
    {2, 0, {}},
    {99, 0xFFFFFFFF, header(1, 2, 3)},
    {1, 7, pattern(40, 3)},
    {16, 0, pattern(1, 9)},
    {20, 0x01020304, pattern(48, 200)},
};

// The error is the one expected once the whole header is in; ParseError::none marks a header that
// must be accepted.
struct HeaderCase
{
    const char* name;
    Bytes header;
    std::uint32_t error;
};

class FrameParserHeader : public ::testing::TestWithParam<HeaderCase>
{
};

// The header is judged exactly when its 16th byte arrives, whatever follows.
TEST_P(FrameParserHeader, IsJudgedWhenItsSixteenthByteArrives)
{
    const HeaderCase& c = GetParam();
    // The loop and the last feed read bytes 0 to 15 by index, so the length is checked first.
    ASSERT_EQ(c.header.size(), 16u);
    FrameParser parser;
    for (std::size_t i = 0; i < 15; ++i)
    {
        // Even a wrong first byte, as in magicFirstByte, must go unreported here: feed() still
        // returns true and no error is set until the header is complete.
        ASSERT_TRUE(parser.feed(&c.header[i], 1)) << "byte " << i;
        EXPECT_EQ(parser.error, ParseError::none);
        EXPECT_FALSE(parser.next());
    }
    // The return value gives the verdict and parser.error the reason, and the two must agree: true
    // for a length of 65536, false for 65537.
    EXPECT_EQ(parser.feed(&c.header[15], 1), c.error == ParseError::none);
    EXPECT_EQ(parser.error, c.error);
    EXPECT_FALSE(parser.next()) << "no payload has arrived yet";
}

// The length limit is inclusive. Headers with several faults pin the order of the checks, magic
// before version before length: zero magic with version 2 and length ffffffff must give badMagic,
// and the same version and length behind the right magic give unsupportedVersion. The last
// argument takes the test name from the name field; GoogleTest requires such names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameParserHeader,
    ::testing::Values(HeaderCase{"largestPayload", header(4, 1, 65536), ParseError::none},
                      HeaderCase{"payloadOneTooLarge", header(4, 1, 65537), ParseError::payloadTooLarge},
                      HeaderCase{"payloadHuge", header(4, 1, 0xFFFFFFFF), ParseError::payloadTooLarge},
                      HeaderCase{"magicFirstByte", hexBytes("43564e4c 01 01 01 00 00000000 00000000"),
                                 ParseError::badMagic},
                      HeaderCase{"magicLowerCase", hexBytes("62766e6c 01 01 01 00 00000000 00000000"),
                                 ParseError::badMagic},
                      HeaderCase{"magicLastByte", hexBytes("42564e4d 01 01 01 00 00000000 00000000"),
                                 ParseError::badMagic},
                      HeaderCase{"badMagicWinsOverVersion",
                                 hexBytes("00000000 02 01 01 00 00000000 ffffffff"), ParseError::badMagic},
                      HeaderCase{"version0", hexBytes("42564e4c 00 01 01 00 00000000 00000000"),
                                 ParseError::unsupportedVersion},
                      HeaderCase{"version2", hexBytes("42564e4c 02 01 01 00 00000000 00000000"),
                                 ParseError::unsupportedVersion},
                      HeaderCase{"versionWinsOverLength", hexBytes("42564e4c 02 01 01 00 00000000 ffffffff"),
                                 ParseError::unsupportedVersion}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(FrameParser, KeepsSenderFlagsAndEpochAsSent)
{
    // Sender and flags differ from the header() defaults and the epoch has four different bytes,
    // so swapped fields or a wrong byte order would be noticed.
    const Bytes bytes = concat({header(5, 0xA1B2C3D4, 2, 0x7E, 0xA5), hexBytes("beef")});
    FrameParser parser;
    ASSERT_TRUE(parser.feed(bytes.data(), bytes.size()));
    const auto frame = parser.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sender, 0x7E);
    EXPECT_EQ(frame->flags, 0xA5);
    EXPECT_EQ(frame->type, 5);
    EXPECT_EQ(frame->epoch, 0xA1B2C3D4u);
    EXPECT_EQ(frame->payload, hexBytes("beef"));
    EXPECT_FALSE(parser.next());
}

TEST(FrameParser, CutsTheSameFramesAtEverySplitPoint)
{
    const Bytes stream = streamOf(kSmallStream);
    // Both ends are included, so the first or the last chunk can be empty and feed() must accept
    // zero bytes. The stream has 209 bytes, six headers of 16 and 113 of payload, which gives 210
    // splits.
    for (std::size_t split = 0; split <= stream.size(); ++split)
    {
        SCOPED_TRACE("split at " + std::to_string(split));
        FrameParser parser;
        ASSERT_TRUE(parser.feed(stream.data(), split));
        std::vector<Frame> got = drain(parser);
        ASSERT_TRUE(parser.feed(stream.data() + split, stream.size() - split));
        for (auto& frame : drain(parser))
            got.push_back(std::move(frame));
        expectFrames(got, kSmallStream);
        EXPECT_EQ(parser.bufferedBytes(), 0u);
    }
}

TEST(FrameParser, CutsTheSameFramesAtEveryPairOfSplitPoints)
{
    const Bytes stream = streamOf({kSmallStream[0], kSmallStream[1], kSmallStream[2]});
    // Starting b at a permits an empty middle chunk. The three frames take 24, 16 and 32 bytes, 72
    // in all, which makes 73 * 74 / 2 = 2701 pairs; the full stream would need 22155.
    for (std::size_t a = 0; a <= stream.size(); ++a)
        for (std::size_t b = a; b <= stream.size(); ++b)
        {
            FrameParser parser;
            ASSERT_TRUE(parser.feed(stream.data(), a));
            ASSERT_TRUE(parser.feed(stream.data() + a, b - a));
            ASSERT_TRUE(parser.feed(stream.data() + b, stream.size() - b));
            const std::vector<Frame> got = drain(parser);
            // Checked here as well as in expectFrames, because an assertion in the test body ends
            // the test at the first bad pair, and its message names the splits.
            ASSERT_EQ(got.size(), 3u) << "splits at " << a << " and " << b;
            expectFrames(got, {kSmallStream[0], kSmallStream[1], kSmallStream[2]});
        }
}

TEST(FrameParser, CutsTheSameFramesFromRandomChunks)
{
    // Includes two largest frames back to back, so that the buffer has to hold more than one at a time.
    std::vector<ExpectedFrame> frames = kSmallStream;
    frames.push_back({4, 3, pattern(65536, 1)});
    frames.push_back({4, 3, pattern(65536, 2)});
    frames.push_back({7, 0, pattern(8, 5)});
    const Bytes stream = streamOf(frames);

    // The fixed seed lets a failing round be repeated with the same standard library.
    std::mt19937 random(20240611);
    for (int round = 0; round < 60; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Small chunks like single TLS fragments, and large ones spanning several frames.
        const std::size_t largest = round % 2 == 0 ? 40 : 100000;
        // Zero is a possible size, so empty chunks turn up between real ones; such a pass leaves
        // pos where it was and the loop draws again.
        std::uniform_int_distribution<std::size_t> size(0, largest);
        FrameParser parser;
        std::vector<Frame> got;
        for (std::size_t pos = 0; pos < stream.size();)
        {
            const std::size_t n = std::min(size(random), stream.size() - pos);
            ASSERT_TRUE(parser.feed(stream.data() + pos, n));
            pos += n;
            // Multiples of 3 are both even and odd, so late collection is tried with both chunk
            // sizes: round 0 has small chunks and round 3 large ones.
            if (round % 3 != 0) // every third round collects all frames only at the end
                for (auto& frame : drain(parser))
                    got.push_back(std::move(frame));
        }
        for (auto& frame : drain(parser))
            got.push_back(std::move(frame));
        expectFrames(got, frames);
        EXPECT_EQ(parser.bufferedBytes(), 0u);
    }
}

TEST(FrameParser, HandsOutCompleteFramesAndKeepsTheStartOfTheNext)
{
    const Bytes third = frameBytes(kSmallStream[3]);
    // The last frame has 16 + 40 = 56 bytes; its first 20 cover the header and four payload bytes,
    // so the cut falls inside the payload.
    const Bytes chunk = concat(
        {frameBytes(kSmallStream[0]), frameBytes(kSmallStream[1]), Bytes(third.begin(), third.begin() + 20)});
    FrameParser parser;
    ASSERT_TRUE(parser.feed(chunk.data(), chunk.size()));
    expectFrames(drain(parser), {kSmallStream[0], kSmallStream[1]});
    EXPECT_FALSE(parser.next());
    // The count covers the whole unfinished frame, header included, but not the frames already
    // handed out.
    EXPECT_EQ(parser.bufferedBytes(), 20u);

    ASSERT_TRUE(parser.feed(third.data() + 20, third.size() - 20));
    expectFrames(drain(parser), {kSmallStream[3]});
    EXPECT_EQ(parser.bufferedBytes(), 0u);
}

struct FaultCase
{
    const char* name;
    Bytes faultyHeader;
    std::uint32_t error;
    const char* errorName;
};

class FrameParserFault : public ::testing::TestWithParam<FaultCase>
{
};

// Frames before the fault are still handed out; nothing after it is read, then or later.
TEST_P(FrameParserFault, IsStickyAndKeepsTheFramesBeforeIt)
{
    const FaultCase& c = GetParam();
    const Bytes good = frameBytes(kSmallStream[0]);
    // A sound frame right behind the faulty header must not be cut.
    const Bytes chunk = concat({good, c.faultyHeader, good});
    FrameParser parser;
    // One false answer covers the whole chunk although its first frame is sound, so a caller has
    // to drain the parser after a failed feed() to get that frame.
    EXPECT_FALSE(parser.feed(chunk.data(), chunk.size()));
    EXPECT_EQ(parser.error, c.error);
    EXPECT_STREQ(parseErrorName(static_cast<int>(parser.error)), c.errorName);

    // The amount is taken as found; the test only requires that a rejected feed() leaves it
    // unchanged.
    const std::size_t buffered = parser.bufferedBytes();
    EXPECT_FALSE(parser.feed(good.data(), good.size()));
    EXPECT_EQ(parser.bufferedBytes(), buffered) << "bytes after the error are dropped";
    EXPECT_EQ(parser.error, c.error);

    expectFrames(drain(parser), {kSmallStream[0]});
    // Handing out the last good frame must not clear the error.
    EXPECT_FALSE(parser.feed(good.data(), good.size()));
    EXPECT_FALSE(parser.next());
}

// Each header breaks a single rule and is otherwise in order, so the reported error can only come
// from that rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameParserFault,
    ::testing::Values(FaultCase{"badMagic", hexBytes("42564e58 01 01 06 00 00000000 00000008"),
                                ParseError::badMagic, "bad magic"},
                      FaultCase{"version2", hexBytes("42564e4c 02 01 06 00 00000000 00000008"),
                                ParseError::unsupportedVersion, "unsupported version"},
                      FaultCase{"payloadTooLarge", header(4, 0, 65537), ParseError::payloadTooLarge,
                                "payload too large"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(FrameParser, StartsAfreshOnceAllFramesAreHandedOut)
{
    const Bytes one = frameBytes(kSmallStream[0]);
    FrameParser parser;
    // One parser goes through three cycles of filling and emptying; a byte or read position left
    // over from one cycle would spoil the next.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(parser.feed(one.data(), one.size()));
        expectFrames(drain(parser), {kSmallStream[0]});
        EXPECT_FALSE(parser.next());
    }
    // Frames left when more arrive are handed out first, then the new ones.
    const Bytes two = streamOf({kSmallStream[0], kSmallStream[1]});
    ASSERT_TRUE(parser.feed(two.data(), two.size()));
    ASSERT_TRUE(parser.next());
    ASSERT_TRUE(parser.feed(one.data(), one.size()));
    expectFrames(drain(parser), {kSmallStream[1], kSmallStream[0]});
}

TEST(FrameParser, ParseErrorNames)
{
    // The codes 4 and -1 lie just outside the named range on either side and must yield the
    // fallback text.
    const std::pair<int, const char*> cases[] = {
        {0, "none"},    {1, "bad magic"}, {2, "unsupported version"}, {3, "payload too large"},
        {4, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_STREQ(parseErrorName(code), name) << code;
}

} // namespace
} // namespace brovanelle
