/*
 * Checks the two steps that make a phone's name fit to show. printableText replaces control
 * characters, malformed UTF-8, bidi controls and line separators, and leaves quotes and
 * backslashes alone. quotedName applies the same replacement, then escapes those two and puts the
 * result in quotation marks.
 */
#include "engine/server/PrintableText.h"

#include <gtest/gtest.h>

namespace brovanelle
{
namespace
{

struct PrintableCase
{
    const char* label;
    // A std::string can hold a NUL when built with an explicit length, as one case below does.
    std::string input;
    std::string expected;
};

// U+FFFD, the replacement character, in UTF-8.
const std::string R = "\xEF\xBF\xBD";

TEST(PrintableText, KeepsGoodTextAndReplacesWhatCouldBreakALine)
{
    // A well-formed but unwanted character gives one replacement, however many bytes it has: C2 85
    // becomes one R. Malformed input gives one for each byte: the cut E2 86 becomes two, the
    // surrogate ED A0 80 three.
    const PrintableCase cases[] = {
        {"plain", "Anna's phone", "Anna's phone"},
        {"empty", "", ""},
        {"multi-byte kept", "Caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x8E\xA7",
         "Caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x8E\xA7"},
        {"newline and carriage return", "a\nclosing x: fake\r", "a" + R + "closing x: fake" + R},
        {"escape and DEL", "\x1B[31mred\x7F", R + "[31mred" + R},
        {"NUL inside", std::string("a\0b", 3), "a" + R + "b"},
        {"C1 control U+0085", "x\xC2\x85y", "x" + R + "y"},
        {"lone continuation byte", "a\x80z", "a" + R + "z"},
        {"cut character at the end", "ab\xE2\x86", "ab" + R + R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"quotes and backslashes kept", "say \"hi\" \\o/", "say \"hi\" \\o/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printableText(c.input), c.expected) << c.label;
}

// A name must not read like another in the approval list: no character may reorder the text around it.
TEST(PrintableText, HidesTheBidiControlsAndTheLineSeparators)
{
    // Each is three well-formed bytes, so one R is expected, not three.
    const std::pair<const char*, std::string> hidden[] = {
        {"U+202A left-to-right embedding", "\xE2\x80\xAA"},
        {"U+202B right-to-left embedding", "\xE2\x80\xAB"},
        {"U+202C pop directional formatting", "\xE2\x80\xAC"},
        {"U+202D left-to-right override", "\xE2\x80\xAD"},
        {"U+202E right-to-left override", "\xE2\x80\xAE"},
        {"U+2066 left-to-right isolate", "\xE2\x81\xA6"},
        {"U+2067 right-to-left isolate", "\xE2\x81\xA7"},
        {"U+2068 first strong isolate", "\xE2\x81\xA8"},
        {"U+2069 pop directional isolate", "\xE2\x81\xA9"},
        {"U+2028 line separator", "\xE2\x80\xA8"},
        {"U+2029 paragraph separator", "\xE2\x80\xA9"},
    };
    for (const auto& [what, character] : hidden)
        EXPECT_EQ(printableText("Anna" + character + "phone"), "Anna" + R + "phone") << what;

    // Their neighbours are ordinary characters.
    const std::pair<const char*, std::string> kept[] = {
        {"U+2027 hyphenation point", "\xE2\x80\xA7"},
        {"U+202F narrow no-break space", "\xE2\x80\xAF"},
        {"U+2065", "\xE2\x81\xA5"},
        {"U+206A", "\xE2\x81\xAA"},
    };
    for (const auto& [what, character] : kept)
        EXPECT_EQ(printableText("Anna" + character + "phone"), "Anna" + character + "phone") << what;
}

TEST(QuotedName, EscapesWhatCouldEndTheQuotation)
{
    // Backslashes must be escaped as well as quotes. For x\" escaping the quote alone would give
    // x\\" where the pair reads as one backslash and the quote ends the name early.
    const PrintableCase cases[] = {
        {"plain", "Anna's phone", "\"Anna's phone\""},
        {"empty", "", "\"\""},
        {"quote that would fake the rest of the line", "x\": authentication failed",
         "\"x\\\": authentication failed\""},
        {"backslash", "a\\b", "\"a\\\\b\""},
        {"backslash before a quote", "x\\\"", "\"x\\\\\\\"\""},
        {"made printable first",
         "a\n\xE2\x80\xAE"
         "\"",
         "\"a" + R + R + "\\\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quotedName(c.input), c.expected) << c.label;
}

} // namespace
} // namespace brovanelle
