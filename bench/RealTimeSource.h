#pragma once

// What the benchmarks of the engine feed it: blocks written into the FIFO in real time, as the processor
// would write them.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/AudioFifo.h"
#include "engine/wire/WireFormat.h"

namespace brovanelle::bench
{

constexpr std::uint64_t kBlock = 48; // frames per source write, about 1 ms

// Writes blocks into the FIFO at the source rate. A marker frame every `markerEvery` frames carries 1.0
// in channel 0 and its number in channel 1, and its write time is kept.
class Source
{
public:
    Source(AudioFifo& target, double sourceRate, std::uint64_t channelCount, std::uint64_t markerEvery)
        : fifo(target), rate(sourceRate), channels(channelCount), every(markerEvery)
    {
        fifo.setFormat(channels, channels == 12 ? LayoutId::surround714 : LayoutId::stereo);
        thread = std::thread([this] { run(); });
    }
    ~Source()
    {
        quit.store(true);
        thread.join();
    }

    // Write times by marker number (modulo 65536).
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> markers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

private:
    void run()
    {
        std::vector<std::vector<float>> buffers(channels, std::vector<float>(kBlock));
        std::vector<const float*> pointers(channels);
        for (std::uint64_t c = 0; c < channels; ++c)
            pointers[c] = buffers[c].data();
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t frame = 0;
        while (!quit.load())
        {
            std::uint64_t marker = 0;
            bool hasMarker = false;
            for (std::uint64_t i = 0; i < kBlock; ++i, ++frame)
            {
                const bool isMarker = every > 0 && frame % every == 0;
                for (std::uint64_t c = 0; c < channels; ++c)
                    buffers[c][i] = 0.25f * float(std::sin(2.0 * M_PI * (200.0 + 50.0 * c) * frame / rate));
                if (isMarker)
                {
                    marker = frame / every;
                    buffers[0][i] = 1.0f;
                    buffers[1][i] = float(marker % 65536) / 65536.0f;
                    hasMarker = true;
                }
            }
            fifo.write(pointers.data(), channels, kBlock);
            if (hasMarker)
            {
                std::lock_guard<std::mutex> lock(mutex);
                written[marker % 65536] = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_until(start + std::chrono::duration<double>(double(frame) / rate));
        }
    }

    AudioFifo& fifo;
    const double rate;
    const std::uint64_t channels;
    const std::uint64_t every;
    std::atomic<bool> quit{false};
    std::mutex mutex;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> written;
    std::thread thread;
};

} // namespace brovanelle::bench
