#include "engine/audio/AudioFifo.h"

#include <algorithm>

namespace brovanelle
{

AudioFifo::AudioFifo() : data(new float[kCapacity * kSlots]()) {}

AudioFifo::~AudioFifo() = default;

bool AudioFifo::write(const float* const* channelData, std::uint64_t numChannels,
                      std::uint64_t numFrames) noexcept
{
    const std::uint64_t written = writeIndex.load(std::memory_order_relaxed);
    const std::uint64_t taken = readIndex.load(std::memory_order_acquire);
    const std::uint64_t freeFrames = capacity - written + taken;

    if (freeFrames < numFrames)
    {
        overflowed.store(true, std::memory_order_relaxed);
        droppedFrames.fetch_add(numFrames, std::memory_order_relaxed);
        return false;
    }

    const std::uint64_t usedChannels = std::min<std::uint64_t>(numChannels, kSlots);
    std::uint64_t position = written % capacity;
    for (std::uint64_t i = 0; i < numFrames; ++i)
    {
        float* slots = data.get() + position * kSlots;
        for (std::uint64_t c = 0; c < usedChannels; ++c)
        {
            const float x = channelData[c][i];
            slots[c] = (x - x != 0.0f) ? 0.0f : x; // true for NaN and both infinities
        }
        if (++position == capacity)
            position = 0;
    }

    writeIndex.store(written + numFrames, std::memory_order_release);
    return true;
}

void AudioFifo::setFormat(std::uint64_t numChannels, std::uint8_t newLayoutId) noexcept
{
    const std::uint64_t clamped = std::clamp<std::uint64_t>(numChannels, 1, kSlots);
    if (clamped == channels.load(std::memory_order_relaxed) &&
        newLayoutId == layoutId.load(std::memory_order_relaxed))
        return;

    layoutId.store(newLayoutId, std::memory_order_relaxed);
    channels.store(clamped, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_release);
}

} // namespace brovanelle
