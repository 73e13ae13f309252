#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/audio/Simd.h"

namespace brovanelle
{

namespace fifo
{
struct Kernels;
}

// Single-producer single-consumer ring of interleaved frames of kSlots floats. The writer is the audio
// thread (or the capture thread, never both at once); the reader is the stream engine's network thread,
// which works on the fields directly:
//   - at the start of each pump it takes `overflowed` with an exchange to false;
//   - it loads `writeIndex` (acquire), copies frames from (readIndex + i) % capacity, and only then
//     stores the new `readIndex` (release);
//   - to discard everything waiting it stores `writeIndex` into `readIndex` and clears `overflowed`;
//   - when `generation` (acquire) changes it reads `layoutId` and `channels` afresh.
class AudioFifo
{
public:
    static constexpr std::uint64_t kCapacity = 96000;
    static constexpr std::uint64_t kSlots = 12;

    // The write's kernels are built for `simd`, or for the best set this processor runs when it lacks
    // that one; what the ring receives is the same with any.
    explicit AudioFifo(Simd simd = bestSimd());
    ~AudioFifo();

    AudioFifo(const AudioFifo&) = delete;
    AudioFifo& operator=(const AudioFifo&) = delete;

    // The largest magnitudes of a block's channel 0 and channel 1 (left and right in every stream
    // layout) as read, before non-finite samples become 0: a NaN never counts, an infinity does; 0 for a
    // channel the block lacks.
    struct MeterPeaks
    {
        float left = 0.0f;
        float right = 0.0f;
    };

    // Writer only. Stores the block whole or drops it whole (counted in droppedFrames); never blocks,
    // never allocates. Channels beyond the twelfth are ignored, slots above numChannels keep their values,
    // and samples that are not finite are stored as 0. With `meter`, the block's peaks are found in the
    // same pass, whether it is stored or dropped.
    bool write(const float* const* channelData, std::uint64_t numChannels, std::uint64_t numFrames,
               MeterPeaks* meter = nullptr) noexcept;

    // The block's peaks alone, for a block that is not written.
    MeterPeaks peaksOf(const float* const* channelData, std::uint64_t numChannels,
                       std::uint64_t numFrames) const noexcept;

    // Writer side. Clamps the channel count to 1..12; a change of count or id bumps `generation` after
    // both values are stored, so a reader that sees the new generation sees both.
    void setFormat(std::uint64_t numChannels, std::uint8_t newLayoutId) noexcept;

    // Frame k lives in the kSlots floats starting at (k % capacity) * kSlots.
    float* frame(std::uint64_t k) noexcept { return data.get() + (k % capacity) * kSlots; }
    const float* frame(std::uint64_t k) const noexcept { return data.get() + (k % capacity) * kSlots; }

    static constexpr std::uint64_t capacity = kCapacity;
    const std::unique_ptr<float[]> data;

private:
    // Chosen at construction, never changed; beside `data`, off the cache lines of the two indices.
    const fifo::Kernels* const kernels;

public:
    // Written by the writer alone; the release store publishes the samples before it.
    alignas(64) std::atomic<std::uint64_t> writeIndex{0};
    // Written by the reader alone; the release store hands the slots back to the writer.
    alignas(64) std::atomic<std::uint64_t> readIndex{0};
    std::atomic<bool> overflowed{false};
    std::atomic<std::uint64_t> droppedFrames{0};
    // Stored by the writer before `generation` is incremented.
    std::atomic<std::uint64_t> channels{2};
    std::atomic<std::uint8_t> layoutId{2};
    std::atomic<std::uint32_t> generation{0};
};

} // namespace brovanelle
