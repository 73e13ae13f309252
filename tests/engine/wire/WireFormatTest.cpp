/*
 * Checks the two lookups that turn a layout id into its name and its channel count, first for ids
 * 0 to 7 against a table, then for the rest of the byte's range.
 */
#include "engine/wire/WireFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace brovanelle
{
namespace
{

TEST(Layouts, NamesAndChannelCounts)
{
    const struct
    {
        // An int, so that a failure message prints a number; a std::uint8_t would be streamed as a
        // character.
        int id;
        const char* name;
        int channels;
    } cases[] = {
        {0, "Unknown", 0}, {1, "Mono", 1},   {2, "Stereo", 2}, {3, "5.1", 6},
        {4, "7.1", 8},     {5, "5.1.4", 10}, {6, "7.1.2", 10}, {7, "7.1.4", 12},
    };
    for (const auto& c : cases)
    {
        const auto id = static_cast<std::uint8_t>(c.id);
        EXPECT_STREQ(nameOfLayout(id), c.name) << c.id;
        EXPECT_EQ(channelsOfLayout(id), c.channels) << c.id;
    }
}

TEST(Layouts, EveryOtherIdIsUnknown)
{
    // The counter has to be wider than the id: a std::uint8_t wraps from 255 to 0 and would never
    // end the loop.
    for (int id = 8; id < 256; ++id)
    {
        EXPECT_STREQ(nameOfLayout(static_cast<std::uint8_t>(id)), "Unknown") << id;
        EXPECT_EQ(channelsOfLayout(static_cast<std::uint8_t>(id)), 0) << id;
    }
}

} // namespace
} // namespace brovanelle
