/*
 * Picks a layout id that agrees with a stream's channel count, and works out the gains that mix a
 * layout's channels down to left and right.
 */
#include "engine/server/StreamLayout.h"

#include "engine/wire/WireFormat.h"

namespace brovanelle
{

namespace
{

constexpr float kHalfPower = 0.70710677f; // the float nearest to 1/sqrt(2)

} // namespace

std::uint8_t streamLayoutOf(std::uint8_t fifoLayoutId, std::uint64_t channels)
{
    // A mismatched id is dropped for one chosen by count: surround51 with 2 channels becomes
    // stereo, with 3 unknown.
    if (channelsOfLayout(fifoLayoutId) == channels)
        return fifoLayoutId;
    return channels == 1 ? LayoutId::mono : channels == 2 ? LayoutId::stereo : LayoutId::unknown;
}

FoldDownGains foldDownGains(std::uint8_t layoutId)
{
    FoldDownGains gains;
    // Needs the surround ids to stay consecutive.
    const bool surround = layoutId >= LayoutId::surround51 && layoutId <= LayoutId::surround714;
    if (!surround && layoutId != LayoutId::unknown)
        return gains;
    gains.left[0] = 1.0f;
    gains.right[1] = 1.0f;
    if (!surround)
        return gains;
    gains.left[2] = gains.right[2] = kHalfPower;
    // The surround pairs 4/5, 6/7, 8/9 and 10/11, as far as the layout has them.
    const unsigned n = channelsOfLayout(layoutId);
    // Six channels give one pass (4 left, 5 right), eight a second; channel 3 is never set.
    for (unsigned right = 5; right <= 11 && right < n; right += 2)
    {
        gains.left[right - 1] = kHalfPower;
        gains.right[right] = kHalfPower;
    }
    return gains;
}

} // namespace brovanelle
