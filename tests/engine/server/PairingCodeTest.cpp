#include "engine/server/PairingCode.h"

#include <gtest/gtest.h>

namespace brovanelle
{
namespace
{

// 2^32 is not a multiple of a million: the draws from 4294000000 on would make a second pass over the
// codes 000000 to 967295, so they are refused and drawn again.
TEST(PairingCodeTest, EveryCodeComesFromAsManyDrawsAsAnyOther)
{
    struct Case
    {
        std::uint32_t draw;
        const char* code; // null: drawn again
    };
    const Case cases[] = {
        {0u, "000000"},         {7u, "000007"},          {999999u, "999999"},    {1000000u, "000000"},
        {123456789u, "456789"}, {4293999999u, "999999"}, {4294000000u, nullptr}, {4294967295u, nullptr},
    };
    for (const Case& c : cases)
    {
        const auto code = pairingCodeFromDraw(c.draw);
        if (c.code == nullptr)
            EXPECT_FALSE(code) << c.draw << " gave " << code.value_or("");
        else
            EXPECT_EQ(code.value_or("(none)"), c.code) << c.draw;
    }
}

} // namespace
} // namespace brovanelle
