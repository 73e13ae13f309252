#include "engine/server/PrintableText.h"

#include <gtest/gtest.h>

namespace brovanelle
{
namespace
{

struct PrintableCase
{
    const char* label;
    std::string input;
    std::string expected;
};

const std::string R = "\xEF\xBF\xBD";

TEST(PrintableText, KeepsGoodTextAndReplacesWhatCouldBreakALine)
{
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(printableText(c.input), c.expected) << c.label;
}

} // namespace
} // namespace brovanelle
