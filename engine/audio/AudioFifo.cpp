/*
 * Copies blocks of separate channel arrays into a ring of interleaved 12-slot frames, measuring
 * the peaks of the first two channels in the same pass. The constructor picks one kernel table
 * through kernelsFor, and run indexes it by channel count for storing (write) or for scanning
 * alone (peaksOf). Each kernel splits the channels into groups, handles four frames at a time
 * where SSE2 is used, and leaves the remainder to copySamples. The writer shares the ring with its
 * reader through two running frame indices, so samples must be in place before writeIndex is
 * stored.
 */
#include "engine/audio/AudioFifo.h"

#include "engine/audio/AudioFifoKernels.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brovanelle
{

namespace fifo
{

namespace
{

// The range starts at 0 because copyGroups has already moved the channel pointers on by `from`.
template <int W, bool Store, bool Meter>
struct PortableGroup
{
    static void copy(const float* const* in, int c0, std::uint64_t count, float* out, float* peaks) noexcept
    {
        copySamples<W, Store, Meter>(in, c0, 0, count, out, peaks);
    }
};

// With a widest group of 4, seven channels are stored as groups of 4, 2 and 1; a scan runs just
// the first group, of at most two channels.
template <int C, bool Store>
struct PortableFrames
{
    static void copy(const float* const* channels, std::uint64_t from, std::uint64_t count, float* out,
                     float* peaks) noexcept
    {
        copyGroups<PortableGroup, 4, C, Store>(channels, from, count, out, peaks);
    }
};

#if defined(__SSE2__)
// Four frames of each channel in a register: the finite test and the peak side by side, then a
// transpose into the frames' slots.
template <int W, bool Store, bool Meter>
struct Sse2Group
{
    static void copy(const float* const* in, int c0, std::uint64_t count, float* out, float* peaks) noexcept
    {
        constexpr int M = Meter ? (W < 2 ? W : 2) : 0; // metered channels
        const float* src[W];
        for (int c = 0; c < W; ++c)
            src[c] = in[c0 + c];
        // -0.0f has only its sign bit set, so and-not with it yields the absolute value.
        const __m128 signBit = _mm_set1_ps(-0.0f);
        const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
        __m128 peak[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
        std::uint64_t i = 0;
        // Comparing i + 4 rather than count - 4 keeps blocks shorter than four frames from
        // wrapping the unsigned count. With count 10 the loop takes frames 0 to 7 and leaves 8 and
        // 9.
        for (; i + 4 <= count; i += 4)
        {
            __m128 x[W];
            for (int c = 0; c < W; ++c)
            {
                // Unaligned load: nothing here requires the caller's channel arrays to be 16-byte
                // aligned.
                const __m128 v = _mm_loadu_ps(src[c] + i);
                const __m128 magnitude = _mm_andnot_ps(signBit, v);
                // MAXPS gives its second operand when either is NaN: a NaN keeps the peak.
                if (c < M)
                    peak[c] = _mm_max_ps(magnitude, peak[c]);
                // Finite exactly when the magnitude is below infinity (false for NaN).
                x[c] = _mm_and_ps(v, _mm_cmplt_ps(magnitude, infinity));
            }
            if constexpr (Store)
            {
                float* frame = out + i * kSlots + c0;
                if constexpr (W == 4)
                {
                    // Before this x[c] is four frames of one channel; afterwards x[k] is four
                    // channels of frame k, written with one store.
                    _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
                    for (int k = 0; k < 4; ++k)
                        _mm_storeu_ps(frame + k * kSlots, x[k]);
                }
                else if constexpr (W == 2)
                {
                    // lo becomes a0 b0 a1 b1 and hi a2 b2 a3 b3. Each half is one frame's pair,
                    // and the 8-byte stores leave the neighbouring slots untouched.
                    const __m128 lo = _mm_unpacklo_ps(x[0], x[1]);
                    const __m128 hi = _mm_unpackhi_ps(x[0], x[1]);
                    _mm_storel_pi(reinterpret_cast<__m64*>(frame), lo);
                    _mm_storeh_pi(reinterpret_cast<__m64*>(frame + kSlots), lo);
                    _mm_storel_pi(reinterpret_cast<__m64*>(frame + 2 * kSlots), hi);
                    _mm_storeh_pi(reinterpret_cast<__m64*>(frame + 3 * kSlots), hi);
                }
                else
                {
                    alignas(16) float lanes[4];
                    _mm_store_ps(lanes, x[0]);
                    for (int k = 0; k < 4; ++k)
                        frame[k * kSlots] = lanes[k];
                }
            }
        }
        for (int c = 0; c < M; ++c)
        {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, peak[c]);
            // Folds the four lanes into the caller's running peak, which may already hold the
            // result of an earlier run.
            for (const float lane : lanes)
                peaks[c] = lane > peaks[c] ? lane : peaks[c];
        }
        copySamples<W, Store, Meter>(in, c0, i, count, out, peaks);
    }
};

template <int C, bool Store>
struct Sse2Frames
{
    static void copy(const float* const* channels, std::uint64_t from, std::uint64_t count, float* out,
                     float* peaks) noexcept
    {
        copyGroups<Sse2Group, 4, C, Store>(channels, from, count, out, peaks);
    }
};
#endif

} // namespace

const Kernels* portableKernels()
{
    return kernelsOf<PortableFrames>();
}

const Kernels* sse2Kernels()
{
#if defined(__SSE2__)
    return kernelsOf<Sse2Frames>();
#else
    // Null makes kernelsFor fall back to the portable table.
    return nullptr;
#endif
}

} // namespace fifo

namespace
{

const fifo::Kernels* kernelsFor(Simd simd)
{
    const fifo::Kernels* kernels = nullptr;
    switch (simdOrBest(simd))
    {
        case Simd::portable:
            kernels = fifo::portableKernels();
            break;
        case Simd::sse2:
            kernels = fifo::sse2Kernels();
            break;
        case Simd::avx2:
            kernels = fifo::avx2Kernels();
            break;
    }
    // Also catches a value that matched no case, so the constructor always gets a usable table.
    return kernels != nullptr ? kernels : fifo::portableKernels();
}

// Runs the kernel of `table` for the block's channel count (1 to 12) on frames [from, from + count).
void run(const fifo::CopyFn* table, const float* const* channels, std::uint64_t numChannels,
         std::uint64_t from, std::uint64_t count, float* out, float* peaks) noexcept
{
    // Zero channels would make the index wrap; zero frames is the usual second run of a write that
    // does not reach the ring's end.
    if (numChannels > 0 && count > 0)
        table[numChannels - 1](channels, from, count, out, peaks);
}

} // namespace

// The trailing parentheses zero the ring, so slots no block has filled read as silence.
AudioFifo::AudioFifo(Simd simd) : data(new float[kCapacity * kSlots]()), kernels(kernelsFor(simd)) {}

AudioFifo::~AudioFifo() = default;

AudioFifo::MeterPeaks AudioFifo::peaksOf(const float* const* channelData, std::uint64_t numChannels,
                                         std::uint64_t numFrames) const noexcept
{
    // Starting from 0 gives a missing channel its peak of 0, since a one-channel kernel never
    // touches peaks[1].
    float peaks[2] = {};
    // The scan kernels never use `out`, so null is fine here.
    run(kernels->scan, channelData, std::min<std::uint64_t>(numChannels, kSlots), 0, numFrames, nullptr,
        peaks);
    return {peaks[0], peaks[1]};
}

bool AudioFifo::write(const float* const* channelData, std::uint64_t numChannels, std::uint64_t numFrames,
                      MeterPeaks* meter) noexcept
{
    // The kernel tables have 12 entries, so the count must be capped before run indexes them.
    const std::uint64_t usedChannels = std::min<std::uint64_t>(numChannels, kSlots);
    const std::uint64_t written = writeIndex.load(std::memory_order_relaxed);
    // Pairs with the reader's release store: the reader has finished copying the frames it hands
    // back before they are overwritten here.
    const std::uint64_t taken = readIndex.load(std::memory_order_acquire);
    // Indices are never reduced to the ring size, so full and empty stay distinct. With 100000
    // written and 50000 taken, 46000 frames are free; the unsigned intermediate wraps, but the sum
    // comes out right.
    const std::uint64_t freeFrames = capacity - written + taken;

    if (freeFrames < numFrames)
    {
        overflowed.store(true, std::memory_order_relaxed);
        droppedFrames.fetch_add(numFrames, std::memory_order_relaxed);
        if (meter != nullptr)
            *meter = peaksOf(channelData, numChannels, numFrames);
        return false;
    }

    // At most two runs of whole frames: up to the end of the ring, and from its start.
    float peaks[2] = {};
    const std::uint64_t position = written % capacity;
    // Writing 256 frames at position 95900 puts 100 before the end and 156 at the start. Both runs
    // raise the same peaks.
    const std::uint64_t untilEnd = std::min(numFrames, capacity - position);
    run(kernels->store, channelData, usedChannels, 0, untilEnd, data.get() + position * kSlots, peaks);
    run(kernels->store, channelData, usedChannels, untilEnd, numFrames - untilEnd, data.get(), peaks);
    if (meter != nullptr)
        *meter = {peaks[0], peaks[1]};

    // Must follow both runs: an earlier store would let the reader copy frames not yet filled.
    writeIndex.store(written + numFrames, std::memory_order_release);
    return true;
}

void AudioFifo::setFormat(std::uint64_t numChannels, std::uint8_t newLayoutId) noexcept
{
    const std::uint64_t clamped = std::clamp<std::uint64_t>(numChannels, 1, kSlots);
    // Relaxed loads suffice because the writer is the one storing these values. An unchanged
    // format leaves `generation` alone, so the reader sees no format change.
    if (clamped == channels.load(std::memory_order_relaxed) &&
        newLayoutId == layoutId.load(std::memory_order_relaxed))
        return;

    layoutId.store(newLayoutId, std::memory_order_relaxed);
    channels.store(clamped, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_release);
}

} // namespace brovanelle
