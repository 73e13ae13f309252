/*
 * Checks two layout functions against tables of expected results: one gives the per-channel gains
 * that fold a stream down to left and right, the other settles which layout id a stream gets from
 * a claimed id and a channel count. Each test loops over its own local table and shares no state
 * with the other. The checks are non-fatal, so one bad row is reported and the rest still run.
 */
#include "engine/server/StreamLayout.h"

#include <gtest/gtest.h>

#include "engine/wire/WireFormat.h"

namespace brovanelle
{
namespace
{

// Gains are compared with exact float equality, so the code under test must yield this very value;
// its square is about 0.5, hence half power.
constexpr float h = 0.70710677f; // the float nearest to 1/sqrt(2)

TEST(FoldDownGainsTest, EveryLayoutFoldsItsOwnChannels)
{
    struct Case
    {
        const char* layout;
        std::uint8_t id;
        // Indexed by source channel. An empty {} means twelve zeros, so mono, stereo and id 8
        // expect no gains at all, while unknown still passes channels 0 and 1.
        std::array<float, 12> left;
        std::array<float, 12> right;
    };
    // Front left and right whole, the centre on both sides, each surround pair on its side at half power;
    // the low-frequency channel 3 on neither.
    const Case cases[] = {
        {"Unknown",
         LayoutId::unknown,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Mono", LayoutId::mono, {}, {}},
        {"Stereo", LayoutId::stereo, {}, {}},
        {"5.1",
         LayoutId::surround51,
         {1, 0, h, 0, h, 0, 0, 0, 0, 0, 0, 0},
         {0, 1, h, 0, 0, h, 0, 0, 0, 0, 0, 0}},
        {"7.1",
         LayoutId::surround71,
         {1, 0, h, 0, h, 0, h, 0, 0, 0, 0, 0},
         {0, 1, h, 0, 0, h, 0, h, 0, 0, 0, 0}},
        {"5.1.4",
         LayoutId::surround514,
         {1, 0, h, 0, h, 0, h, 0, h, 0, 0, 0},
         {0, 1, h, 0, 0, h, 0, h, 0, h, 0, 0}},
        {"7.1.2",
         LayoutId::surround712,
         {1, 0, h, 0, h, 0, h, 0, h, 0, 0, 0},
         {0, 1, h, 0, 0, h, 0, h, 0, h, 0, 0}},
        {"7.1.4",
         LayoutId::surround714,
         {1, 0, h, 0, h, 0, h, 0, h, 0, h, 0},
         {0, 1, h, 0, 0, h, 0, h, 0, h, 0, h}},
        {"an id beyond the table", 8, {}, {}},
    };
    for (const Case& c : cases)
    {
        const FoldDownGains gains = foldDownGains(c.id);
        EXPECT_EQ(gains.left, c.left) << c.layout;
        EXPECT_EQ(gains.right, c.right) << c.layout;
    }
}

TEST(StreamLayoutTest, TheFifoLayoutHoldsOnlyWithItsOwnChannelCount)
{
    struct Case
    {
        std::uint8_t fifoLayout;
        std::uint64_t channels;
        std::uint8_t layout;
    };
    // Ten channels fit two layouts, so there the claimed id decides. On a mismatch the count alone
    // does: 1 gives mono, 2 stereo, 3 unknown.
    const Case cases[] = {
        {LayoutId::stereo, 2, LayoutId::stereo},
        {LayoutId::surround51, 6, LayoutId::surround51},
        {LayoutId::surround714, 12, LayoutId::surround714},
        {LayoutId::surround514, 10, LayoutId::surround514},
        {LayoutId::surround712, 10, LayoutId::surround712},
        {LayoutId::surround51, 3, LayoutId::unknown},
        {LayoutId::stereo, 1, LayoutId::mono},
        {LayoutId::surround51, 2, LayoutId::stereo},
        {LayoutId::unknown, 4, LayoutId::unknown},
        {9, 12, LayoutId::unknown},
    };
    // The id is cast to int because a std::uint8_t would be printed as a character.
    for (const Case& c : cases)
        EXPECT_EQ(streamLayoutOf(c.fifoLayout, c.channels), c.layout)
            << int(c.fifoLayout) << " with " << c.channels << " channels";
}

} // namespace
} // namespace brovanelle
