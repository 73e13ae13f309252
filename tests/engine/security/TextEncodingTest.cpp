/*
 * Checks the base64url and hex helpers on fixed tables and on random input. The first table is run
 * in both directions, while malformed base64url goes through the decoder alone, which reports
 * failure as an empty optional. The hex decoder instead fills a caller's buffer and returns a
 * bool, so its tests also look at what a failed call left in the buffer.
 */
#include "engine/security/TextEncoding.h"

#include "engine/security/Crypto.h"
#include "tests/support/HexBytes.h"

#include <gtest/gtest.h>

namespace brovanelle
{
namespace
{

using test::textBytes;

TEST(Base64Url, EncodesWithoutPaddingOrStandardCharacters)
{
    struct Case
    {
        Bytes bytes;
        const char* text;
    };
    // 0xFB 0xFF splits into the six-bit groups 62, 63 and 60, the last one filled up with zero
    // bits, which gives '-', '_' and '8'. The rows end in groups of one, two and three bytes, so
    // each tail length occurs.
    const Case cases[] = {
        {{}, ""},
        {{0xFB}, "-w"},
        {{0xFB, 0xFF}, "-_8"},
        {{0xFB, 0xFF, 0xBF}, "-_-_"},
        {textBytes("foobar"), "Zm9vYmFy"},
        {textBytes("fooba"), "Zm9vYmE"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(base64UrlEncode(c.bytes.data(), c.bytes.size()), c.text);
        EXPECT_EQ(base64UrlDecode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64Url, RoundTripsEveryLength)
{
    for (std::size_t n = 0; n < 70; ++n)
    {
        Bytes bytes(n);
        randomBytes(bytes.data(), n);
        const std::string text = base64UrlEncode(bytes.data(), n);
        // Four characters for three bytes, rounded up without padding: 1 byte gives 6 / 3 = 2
        // characters, 2 bytes give 10 / 3 = 3, 3 bytes give 14 / 3 = 4.
        EXPECT_EQ(text.size(), (4 * n + 2) / 3);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(base64UrlDecode(text), bytes);
    }
}

TEST(Base64Url, DecodeAcceptsAndRejects)
{
    struct Case
    {
        const char* text;
        // An empty optional means rejected. The accepted empty text differs from that: it yields
        // an optional that holds an empty Bytes.
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"+/8", Bytes{0xFB, 0xFF}},  // standard alphabet
        {"-_8=", Bytes{0xFB, 0xFF}}, // its own padding
        {"-w==", Bytes{0xFB}},
        {"-w=", Bytes{0xFB}},
        {"abcde", std::nullopt}, // length 1 modulo 4
        {"a", std::nullopt},
        {"a===", std::nullopt},
        {"====", std::nullopt},
        {"ab=c", std::nullopt}, // padding inside
        {"ab*c", std::nullopt},
        {"ab c", std::nullopt},
        {"ab\nc", std::nullopt},
        {"-w===", std::nullopt},
        {"\xC3\xA9xx", std::nullopt}, // not ASCII
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64UrlDecode(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Hex, EncodesLowercase)
{
    const std::uint8_t bytes[] = {0x00, 0x0A, 0x1B, 0xFF};
    EXPECT_EQ(hexEncode(bytes, 4), "000a1bff");
    EXPECT_EQ(hexEncode(bytes, 0), "");
}

TEST(Hex, Decodes)
{
    struct Case
    {
        const char* text;
        std::size_t count;
        bool ok;
        Bytes expected; // the destination afterwards, which starts filled with 0xEE
    };
    const Case cases[] = {
        {"0A1b", 2, true, {0x0A, 0x1B}},
        {"ffFF", 2, true, {0xFF, 0xFF}},
        {"", 0, true, {}},
        {"0a1", 2, false, {0xEE, 0xEE}}, // wrong length: nothing written
        {"0a1b", 1, false, {0xEE}},
        {"0g", 1, false, {0xEE}},
        {"0a1g", 2, false, {0x0A, 0xEE}}, // the pairs before a bad digit stay decoded
        {"g00a", 2, false, {0xEE, 0xEE}},
        {"0x", 1, false, {0xEE}},
    };
    for (const auto& c : cases)
    {
        Bytes destination(c.count, 0xEE);
        EXPECT_EQ(hexDecode(c.text, destination.data(), c.count), c.ok) << c.text;
        EXPECT_EQ(destination, c.expected) << c.text;
    }
}

} // namespace
} // namespace brovanelle
