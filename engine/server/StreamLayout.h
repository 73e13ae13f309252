#pragma once

#include <array>
#include <cstdint>

namespace brovanelle
{

// The layout a stream takes over from the FIFO: the FIFO's own id when its channel count is that layout's,
// else Mono for 1 channel, Stereo for 2 and Unknown for any other count.
std::uint8_t streamLayoutOf(std::uint8_t fifoLayoutId, std::uint64_t channels);

// Stereo fold-down weights of source channels 0 to 11: left = sum of source[c] x left[c], right likewise.
struct FoldDownGains
{
    std::array<float, 12> left{};
    std::array<float, 12> right{};
};

// For the surround layouts: front left and right whole, the centre and every surround pair at 1/sqrt(2)
// on their side, the low-frequency channel (3) on neither. Unknown: channel 0 left and 1 right. Mono and
// Stereo are never folded and get none.
FoldDownGains foldDownGains(std::uint8_t layoutId);

} // namespace brovanelle
