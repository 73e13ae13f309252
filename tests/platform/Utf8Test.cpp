/*
 * Checks the UTF-8 decoder at the edges of each character length and of the ranges Unicode leaves
 * out. A well-formed character must give its byte count and code, anything else a length of 0.
 */
#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace brovanelle::platform
{
namespace
{

TEST(Utf8CharacterLength, AcceptsWellFormedCharactersOnly)
{
    struct Case
    {
        const char* what;
        // A std::string keeps its own size, so the NUL case has one byte and not none.
        std::string bytes;
        std::size_t length; // 0: not a character
        std::uint32_t code;
    };
    // Overlong forms would decode to a code that fits fewer bytes: E0 9F BF gives 0x7FF, which DF
    // BF already covers in two.
    const Case cases[] = {
        {"NUL", std::string(1, '\0'), 1, 0},
        {"last ASCII", "\x7F", 1, 0x7F},
        {"first two-byte", "\xC2\x80", 2, 0x80},
        {"last two-byte", "\xDF\xBF", 2, 0x7FF},
        {"first three-byte", "\xE0\xA0\x80", 3, 0x800},
        {"last before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
        {"first after the surrogates", "\xEE\x80\x80", 3, 0xE000},
        {"last three-byte", "\xEF\xBF\xBF", 3, 0xFFFF},
        {"first four-byte", "\xF0\x90\x80\x80", 4, 0x10000},
        {"last character", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"only the first character counts", "\xC3\xA9z", 2, 0xE9},
        {"lone continuation byte", "\x80", 0, 0},
        {"overlong two-byte lead C0", "\xC0\xAF", 0, 0},
        {"overlong two-byte lead C1", "\xC1\xBF", 0, 0},
        {"overlong three-byte", "\xE0\x9F\xBF", 0, 0},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 0},
        {"first surrogate", "\xED\xA0\x80", 0, 0},
        {"last surrogate", "\xED\xBF\xBF", 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead F5", "\xF5\x80\x80\x80", 0, 0},
        {"lead FF", "\xFF", 0, 0},
        {"cut short", "\xE2\x82", 0, 0},
        {"second byte not a continuation", "\xE2(\xAC", 0, 0},
        {"third byte not a continuation", "\xE2\x82(", 0, 0},
    };
    for (const Case& c : cases)
    {
        // A value no case expects, so a decoder that leaves the code unset fails even for NUL,
        // whose code is 0.
        std::uint32_t code = 0xDEAD;
        EXPECT_EQ(utf8CharacterLength(c.bytes.data(), c.bytes.size(), &code), c.length) << c.what;
        // For a refused sequence only the length is checked; the code may hold anything.
        if (c.length > 0)
        {
            EXPECT_EQ(code, c.code) << c.what;
        }
    }
    // The end of the text counts, not what lies behind it in memory.
    EXPECT_EQ(utf8CharacterLength("\xE2\x82\xAC", 2), 0u);
}

} // namespace
} // namespace brovanelle::platform
