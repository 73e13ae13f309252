/*
 * Turns a layout id into its channel count or name through one range-checked lookup in a constant
 * table.
 */
#include "engine/wire/WireFormat.h"

namespace brovanelle
{

namespace
{

struct LayoutEntry
{
    const char* name;
    std::uint8_t channels;
};

// Indexed by LayoutId value, so the order must match that enum: 5 is surround514, with 10
// channels.
constexpr LayoutEntry kLayouts[] = {
    {"Unknown", 0}, {"Mono", 1},   {"Stereo", 2}, {"5.1", 6},
    {"7.1", 8},     {"5.1.4", 10}, {"7.1.2", 10}, {"7.1.4", 12},
};

const LayoutEntry& layoutEntry(std::uint8_t layoutId)
{
    // Ids from 8 up share entry 0 with unknown.
    return layoutId < sizeof(kLayouts) / sizeof(kLayouts[0]) ? kLayouts[layoutId] : kLayouts[0];
}

} // namespace

std::uint8_t channelsOfLayout(std::uint8_t layoutId)
{
    return layoutEntry(layoutId).channels;
}

const char* nameOfLayout(std::uint8_t layoutId)
{
    return layoutEntry(layoutId).name;
}

} // namespace brovanelle
