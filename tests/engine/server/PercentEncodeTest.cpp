/*
 * Runs percentEncode over a table of names and compares each result with the exact text expected.
 * Encoding goes byte by byte, so the two-byte middle dot C2 B7 gives two escapes, %C2%B7, and a
 * space gives %20, not a plus sign.
 */
#include "engine/server/StreamServerImpl.h"

#include <gtest/gtest.h>

namespace brovanelle
{
namespace
{

struct EncodeCase
{
    // Printed when a case fails.
    const char* label;
    std::string name;
    std::string expected;
};

// The display name as it goes into the pairing URI's n parameter.
TEST(PercentEncode, KeepsUnreservedCharactersAndEncodesEveryOtherByteInUpperCaseHex)
{
    const EncodeCase cases[] = {
        {"letters and digits", "Mix42az", "Mix42az"},
        {"the four marks kept", "a-b.c_d~e", "a-b.c_d~e"},
        {"middle dot, two bytes", "Studio A \xC2\xB7 Mix", "Studio%20A%20%C2%B7%20Mix"},
        {"URI delimiters", "a&b=c?d#e/f+g%", "a%26b%3Dc%3Fd%23e%2Ff%2Bg%25"},
        {"control and high bytes", std::string("\x01\x7F\xFF", 3), "%01%7F%FF"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StreamServer::Impl::percentEncode(c.name), c.expected) << c.label;
}

} // namespace
} // namespace brovanelle
