#pragma once

// The FIFO write's inner loops, included by AudioFifo.cpp and AudioFifoAvx2.cpp alone. Every kernel
// stores the same floats and finds the same peaks; the vector kernels only take several frames of a
// channel at once. No sample is handled with a branch on its value.
//
// The helpers below have internal linkage: each file compiles its own copy for its own instruction set,
// and no copy built for AVX2 can stand in for another at link time.

#include <cstdint>

namespace brovanelle::fifo
{

constexpr std::uint64_t kSlots = 12;

// Frames [from, from + count) of the block's channels: the peaks of channels 0 and 1 are raised into
// peaks[0] and peaks[1] and, when storing, the samples go to `out` (frame i of the range at
// out + i × kSlots).
using CopyFn = void (*)(const float* const* channels, std::uint64_t from, std::uint64_t count, float* out,
                        float* peaks) noexcept;

// One entry per channel count, 1 to 12.
struct Kernels
{
    CopyFn store[kSlots];
    CopyFn scan[kSlots];
};

// Null when the file was built without the instruction set.
const Kernels* portableKernels();
const Kernels* sse2Kernels();
const Kernels* avx2Kernels();

namespace
{

// x − x is 0 exactly when x is finite; NaN and both infinities give NaN, and so become 0.
inline float finiteOrZero(float x)
{
    return x - x == 0.0f ? x : 0.0f;
}

// A NaN never compares larger, so it never becomes the peak.
inline float raisedPeak(float peak, float x)
{
    const float magnitude = x < 0.0f ? -x : x;
    return magnitude > peak ? magnitude : peak;
}

// Channels [c0, c0 + W) of frames [from, count), one sample at a time. Meter: the group holds channel 0.
template <int W, bool Store, bool Meter>
inline void copySamples(const float* const* in, int c0, std::uint64_t from, std::uint64_t count, float* out,
                        float* peaks) noexcept
{
    for (std::uint64_t i = from; i < count; ++i)
        for (int c = 0; c < W; ++c)
        {
            const float x = in[c0 + c][i];
            if constexpr (Meter)
                if (c < 2)
                    peaks[c] = raisedPeak(peaks[c], x);
            if constexpr (Store)
                out[i * kSlots + c0 + c] = finiteOrZero(x);
        }
}

// The block's first C channels in groups: Group<W, Store, Meter>::copy handles W neighbouring channels
// of all frames, so that a group's registers hold. Groups are as wide as Widest allows, then 4, 2, 1;
// the first one, which holds channels 0 and 1 (when the block has two), meters them.
template <template <int, bool, bool> class Group, int Widest, int C, bool Store>
void copyGroups(const float* const* channels, std::uint64_t from, std::uint64_t count, float* out,
                float* peaks) noexcept
{
    constexpr int first = !Store                  ? (C >= 2 ? 2 : 1)
                          : Widest >= 8 && C >= 8 ? 8
                                                  : (C >= 4 ? 4 : (C >= 2 ? 2 : 1));
    const float* in[C];
    for (int c = 0; c < C; ++c)
        in[c] = channels[c] + from;
    Group<first, Store, true>::copy(in, 0, count, out, peaks);
    if constexpr (!Store)
        return; // only the meter's channels are read
    int c = first;
    if constexpr (Widest >= 8)
        for (; c + 8 <= C; c += 8)
            Group<8, Store, false>::copy(in, c, count, out, peaks);
    for (; c + 4 <= C; c += 4)
        Group<4, Store, false>::copy(in, c, count, out, peaks);
    if (c + 2 <= C)
    {
        Group<2, Store, false>::copy(in, c, count, out, peaks);
        c += 2;
    }
    if (c < C)
        Group<1, Store, false>::copy(in, c, count, out, peaks);
}

// The table of one file's kernels: Frames<C, Store>::copy for each channel count.
template <template <int, bool> class Frames>
inline const Kernels* kernelsOf()
{
    static constexpr Kernels kernels = {
        {
            &Frames<1, true>::copy,
            &Frames<2, true>::copy,
            &Frames<3, true>::copy,
            &Frames<4, true>::copy,
            &Frames<5, true>::copy,
            &Frames<6, true>::copy,
            &Frames<7, true>::copy,
            &Frames<8, true>::copy,
            &Frames<9, true>::copy,
            &Frames<10, true>::copy,
            &Frames<11, true>::copy,
            &Frames<12, true>::copy,
        },
        {
            &Frames<1, false>::copy,
            &Frames<2, false>::copy,
            &Frames<3, false>::copy,
            &Frames<4, false>::copy,
            &Frames<5, false>::copy,
            &Frames<6, false>::copy,
            &Frames<7, false>::copy,
            &Frames<8, false>::copy,
            &Frames<9, false>::copy,
            &Frames<10, false>::copy,
            &Frames<11, false>::copy,
            &Frames<12, false>::copy,
        },
    };
    return &kernels;
}

} // namespace

} // namespace brovanelle::fifo
