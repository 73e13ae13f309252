/*
 * Checks how a display name becomes one DNS label: dots turn into blanks, malformed bytes into
 * U+FFFD, and the result is cut to 63 bytes without splitting a character. Each table row is a
 * test of its own that compares the whole label byte for byte.
 */
#include "platform/ServiceAdvertiser.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace brovanelle::platform
{
namespace
{

std::string repeat(const std::string& piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

const std::string euro = "\xE2\x82\xAC";      // three bytes
const std::string eAcute = "\xC3\xA9";        // two bytes
const std::string smile = "\xF0\x9F\x98\x80"; // four bytes
// U+FFFD in UTF-8. Its three bytes make a label longer than the single bad byte it stands for.
const std::string replacement = "\xEF\xBF\xBD";

struct LabelCase
{
    const char* what;
    // A std::string and not a C string, so that a name can carry a NUL in its middle.
    std::string displayName;
    std::string label;
};

// GoogleTest finds this by its name and prints the case's description in place of its raw bytes.
void PrintTo(const LabelCase& testCase, std::ostream* out)
{
    *out << testCase.what;
}

class ServiceInstanceLabel : public ::testing::TestWithParam<LabelCase>
{
};

TEST_P(ServiceInstanceLabel, IsTheDisplayNameMadeIntoOneLabel)
{
    EXPECT_EQ(serviceInstanceLabel(GetParam().displayName), GetParam().label);
}

// The limit counts bytes after replacement: 61 letters and one bad byte would give 61 + 3 = 64, so
// the whole replacement goes and 61 remain. Thirty euro signs take 90 bytes, of which 21 signs,
// exactly 63 bytes, stay. Each byte of a malformed sequence gets its own replacement, so the
// surrogate's three bytes give three. The descriptions become test names and must stay distinct.
INSTANTIATE_TEST_SUITE_P(
    Names, ServiceInstanceLabel,
    ::testing::Values(LabelCase{"plain", "Studio", "Studio"},
                      LabelCase{"dot becomes blank", "Studio.Mix", "Studio Mix"},
                      LabelCase{"every dot", ".a..b.", " a  b "}, LabelCase{"empty", "", ""},
                      LabelCase{"non-ASCII kept", "Caf" + eAcute + " " + euro, "Caf" + eAcute + " " + euro},
                      LabelCase{"63 bytes fit", repeat("x", 63), repeat("x", 63)},
                      LabelCase{"64 bytes are cut", repeat("x", 64), repeat("x", 63)},
                      LabelCase{"two-byte character that ends at 63", repeat("x", 61) + eAcute + "y",
                                repeat("x", 61) + eAcute},
                      LabelCase{"two-byte character across 63", repeat("x", 62) + eAcute, repeat("x", 62)},
                      LabelCase{"three-byte character across 63", repeat("x", 61) + euro, repeat("x", 61)},
                      LabelCase{"four-byte character across 63", repeat("x", 60) + smile, repeat("x", 60)},
                      LabelCase{"long multibyte name", repeat(euro, 30), repeat(euro, 21)},
                      LabelCase{"stray continuation byte", "a\x80z", "a" + replacement + "z"},
                      LabelCase{"invalid lead byte", "a\xFFz", "a" + replacement + "z"},
                      LabelCase{"sequence cut short", "ab\xE2\x82", "ab" + replacement + replacement},
                      LabelCase{"overlong form", "\xC0\xAE", replacement + replacement},
                      LabelCase{"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
                      LabelCase{"past U+10FFFF", "\xF4\x90\x80\x80", repeat(replacement, 4)},
                      LabelCase{"replacements count toward the limit", repeat("x", 61) + "\xFF",
                                repeat("x", 61)},
                      LabelCase{"ends at NUL", std::string("ab\0cd", 5), "ab"}),
    [](const ::testing::TestParamInfo<LabelCase>& testCase) { return test::caseName(testCase.param.what); });

} // namespace
} // namespace brovanelle::platform
