#pragma once

#include "platform/LoopbackBackend.h"

#include <cstdint>
#include <vector>

// Turns the output device's mix, in any sample format and channel layout it may use, into stereo float:
// each sample is converted to float, and the channels, taken in speaker order, are folded down with one
// gain per channel and side. Nothing is normalised or clipped.
//
// Gains by channel count (positions in speaker order: front left, front right, centre, LFE, back or side
// left, back or side right, side left, side right; later ones are dropped):
//   1: the one channel on both sides
//   2 to 5: front left to the left, front right to the right
//   6 or 7: as for 2, plus the centre on both sides and positions 4 and 5 on their sides, at kSideGain
//   8 or more: as for 6, plus positions 6 and 7 on their sides, at kSideGain
class DownMix
{
public:
    // -3 dB as the single-precision value with the bits 0x3f350481 (0.70709997), not 1/sqrt(2).
    static const float kSideGain;

    explicit DownMix(const brovanelle::platform::MixFormat& format);

    // Converts `frames` interleaved frames of the device's bytes into `left` and `right`. Each side is
    // summed in float in channel order: side = sum over c of sample[c] * gain[c].
    void convert(const std::uint8_t* data, int frames, float* left, float* right) const noexcept;

    const std::vector<float>& leftGains() const { return left; }
    const std::vector<float>& rightGains() const { return right; }

private:
    brovanelle::platform::MixFormat mix;
    std::vector<int> offsets; // byte offset in a frame of each position in speaker order
    std::vector<float> left, right;
};
