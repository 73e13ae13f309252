/*
 * Folds interleaved device frames down to two float channels. The constructor works out, once per
 * mix format, a byte offset and two gains for each speaker position; convert then only reads these
 * tables. It chooses the sample format once per call and runs a copy of the fold loop compiled for
 * that format, so no format test is made per sample.
 */
#include "processor/capture/DownMix.h"

#include <algorithm>
#include <cstring>

using brovanelle::platform::SampleFormat;

namespace
{
float floatFromBits(std::uint32_t bits)
{
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Reads bytewise or through memcpy, so p needs no alignment. Integer samples are taken as
// little-endian and scaled by their negative full scale: the int16 value -32768 becomes -1.0, and
// 32767 just under 1.0.
template <SampleFormat format>
float read(const std::uint8_t* p) noexcept
{
    if constexpr (format == SampleFormat::float32)
    {
        float value = 0.0f;
        std::memcpy(&value, p, sizeof(value));
        return value;
    }
    else if constexpr (format == SampleFormat::int16)
    {
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        return static_cast<float>(value) * (1.0f / 32768.0f);
    }
    else if constexpr (format == SampleFormat::int24)
    {
        const std::int32_t raw = p[0] | (p[1] << 8) | (p[2] << 16);
        // Bytes ff ff ff give raw 0xffffff; the XOR makes it 0x7fffff, and the subtraction leaves
        // -1. Bytes 00 00 80 end at -8388608, which scales to -1.0.
        const std::int32_t value = (raw ^ 0x800000) - 0x800000; // sign-extended from 24 bits
        return static_cast<float>(value) * (1.0f / 8388608.0f);
    }
    else if constexpr (format == SampleFormat::int32)
    {
        // Widened to unsigned before shifting, because a top byte of 0x80 or more shifted by 24
        // doesn't fit a signed int.
        const std::uint32_t raw = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                  (static_cast<std::uint32_t>(p[2]) << 16) |
                                  (static_cast<std::uint32_t>(p[3]) << 24);
        const auto value = static_cast<std::int32_t>(raw);
        // A double holds any 32-bit integer exactly, so rounding happens only in the final cast to
        // float.
        return static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
    }
    else
        return 0.0f;
}

template <SampleFormat format>
void fold(const std::uint8_t* data, int frames, int frameBytes, const std::vector<int>& offsets,
          const float* leftGains, const float* rightGains, float* left, float* right) noexcept
{
    // The gain arrays must be at least as long as offsets; the constructor gives all three one
    // entry per channel.
    const std::size_t channels = offsets.size();
    for (int i = 0; i < frames; ++i, data += frameBytes)
    {
        float l = 0.0f;
        float r = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
        {
            const float sample = read<format>(data + offsets[c]);
            l += sample * leftGains[c];
            r += sample * rightGains[c];
        }
        left[i] = l;
        right[i] = r;
    }
}
} // namespace

const float DownMix::kSideGain = floatFromBits(0x3f350481u);

// The gains start at zero, so a position not set below is silent. right is copied from left, which
// relies on left being declared first.
DownMix::DownMix(const brovanelle::platform::MixFormat& format)
    : mix(format), left(static_cast<std::size_t>(std::max(format.channels, 0)), 0.0f), right(left)
{
    const int channels = format.channels;
    for (int c = 0; c < channels; ++c)
    {
        // Positions beyond the end of order keep their own index. With order {1, 0} and 2 bytes
        // per sample the offsets are 2 and 0.
        const int deviceChannel =
            c < static_cast<int>(format.order.size()) ? format.order[static_cast<std::size_t>(c)] : c;
        offsets.push_back(deviceChannel * format.bytesPerSample);
    }
    if (channels == 1)
    {
        left[0] = right[0] = 1.0f;
        return;
    }
    if (channels >= 2)
    {
        left[0] = 1.0f;
        right[1] = 1.0f;
    }
    // These steps add up: eight channels pass through all three. Position 3 gets no gain. With six
    // channels, 1.0 at positions 0, 2 and 4 sums to about 2.414 on the left.
    if (channels >= 6)
    {
        left[2] = right[2] = kSideGain;
        left[4] = kSideGain;
        right[5] = kSideGain;
    }
    if (channels >= 8)
    {
        left[6] = kSideGain;
        right[7] = kSideGain;
    }
}

void DownMix::convert(const std::uint8_t* data, int frames, float* leftOut, float* rightOut) const noexcept
{
    const int frameBytes = mix.frameBytes;
    switch (mix.format)
    {
        case SampleFormat::float32:
            fold<SampleFormat::float32>(data, frames, frameBytes, offsets, left.data(), right.data(), leftOut,
                                        rightOut);
            break;
        case SampleFormat::int16:
            fold<SampleFormat::int16>(data, frames, frameBytes, offsets, left.data(), right.data(), leftOut,
                                      rightOut);
            break;
        case SampleFormat::int24:
            fold<SampleFormat::int24>(data, frames, frameBytes, offsets, left.data(), right.data(), leftOut,
                                      rightOut);
            break;
        case SampleFormat::int32:
            fold<SampleFormat::int32>(data, frames, frameBytes, offsets, left.data(), right.data(), leftOut,
                                      rightOut);
            break;
        // Each sample reads as 0.0, so the outputs are filled with silence rather than left
        // unwritten.
        case SampleFormat::unsupported:
            fold<SampleFormat::unsupported>(data, frames, frameBytes, offsets, left.data(), right.data(),
                                            leftOut, rightOut);
            break;
    }
}
