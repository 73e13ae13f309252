// Cost of the capture path (conversion of every sample to float and the down-mix to stereo) for one
// second of a 7.1 mix in 24-bit packed samples at 48 kHz, taken in the capture's 4096-frame chunks,
// beside a plain copy of the same bytes. Prints the time each takes per second of audio.
#include "processor/capture/DownMix.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{
using brovanelle::platform::MixFormat;
using brovanelle::platform::SampleFormat;

constexpr int kRate = 48000;
constexpr int kChannels = 8;
constexpr int kBytesPerSample = 3;
constexpr int kChunk = 4096;

MixFormat sevenOneInt24()
{
    MixFormat format;
    format.format = SampleFormat::int24;
    format.channels = kChannels;
    format.bytesPerSample = kBytesPerSample;
    format.frameBytes = kChannels * kBytesPerSample;
    format.rate = kRate;
    // PulseAudio's 7.1 order (FL FR RL RR FC LFE SL SR), put into speaker order as the backend does.
    format.order = {0, 1, 4, 5, 2, 3, 6, 7};
    return format;
}

std::vector<std::uint8_t> oneSecond()
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kRate) * kChannels * kBytesPerSample);
    std::mt19937 random(1);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

void captureDownMix(benchmark::State& state)
{
    const auto input = oneSecond();
    const DownMix mix(sevenOneInt24());
    std::vector<float> left(kChunk), right(kChunk);
    for (auto _ : state)
    {
        for (int done = 0; done < kRate; done += kChunk)
        {
            const int frames = std::min(kChunk, kRate - done);
            mix.convert(input.data() + static_cast<std::size_t>(done) * kChannels * kBytesPerSample, frames,
                        left.data(), right.data());
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel("per second of 7.1 int24 at 48 kHz");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void plainCopy(benchmark::State& state)
{
    const auto input = oneSecond();
    std::vector<std::uint8_t> output(input.size());
    for (auto _ : state)
    {
        std::memcpy(output.data(), input.data(), input.size());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("the same bytes");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
} // namespace

BENCHMARK(captureDownMix)->Unit(benchmark::kMicrosecond);
BENCHMARK(plainCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
