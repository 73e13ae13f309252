// Cost of the capture path (conversion of every sample to float and the down-mix to stereo) for one
// second of a 7.1 mix in 24-bit packed samples at 48 kHz, the heaviest format a device offers here, taken
// in the capture's 4096-frame chunks, beside a plain copy of the same bytes. Prints the milliseconds of
// CPU each takes per second of audio, with the goal beside the capture's. The two take turns, pass by
// pass, so that both see the same load on the machine; each keeps its best pass.
//
//   bench_capture [--runs N]

#include "bench/BenchRuns.h"
#include "processor/capture/DownMix.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

using brovanelle::bench::Figures;
using brovanelle::platform::MixFormat;
using brovanelle::platform::SampleFormat;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kChannels = 8;
constexpr int kBytesPerSample = 3;
constexpr int kChunk = 4096;
constexpr int kPasses = 200;
// At most 0.2 % of one core.
constexpr double kGoalMsPerSecond = 2.0;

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

template <typename Pass>
double millisecondsOf(Pass&& pass)
{
    const auto start = Clock::now();
    pass();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Run
{
    double captureMs = 0; // per second of audio
    double copyMs = 0;
};

Run measure()
{
    const auto input = oneSecond();
    const DownMix mix(sevenOneInt24());
    std::vector<float> left(kChunk), right(kChunk);
    std::vector<std::uint8_t> output(input.size());
    // What each pass writes counts as read, so that no part of the work can be left out.
    const auto capturePass = [&]
    {
        for (int done = 0; done < kRate; done += kChunk)
        {
            const int frames = std::min(kChunk, kRate - done);
            mix.convert(input.data() + static_cast<std::size_t>(done) * kChannels * kBytesPerSample, frames,
                        left.data(), right.data());
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
            benchmark::ClobberMemory();
        }
    };
    const auto copyPass = [&]
    {
        std::memcpy(output.data(), input.data(), input.size());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    };
    millisecondsOf(capturePass); // warm-up
    millisecondsOf(copyPass);
    Run run{1e30, 1e30};
    for (int i = 0; i < kPasses; ++i)
    {
        run.captureMs = std::min(run.captureMs, millisecondsOf(capturePass));
        run.copyMs = std::min(run.copyMs, millisecondsOf(copyPass));
    }
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = brovanelle::bench::runsFromArguments(argc, argv);
    if (runs == 0)
        return brovanelle::bench::usage(argv[0]);

    Figures capture, copy;
    for (int r = 0; r < runs; ++r)
    {
        const Run run = measure();
        capture.add(run.captureMs);
        copy.add(run.copyMs);
    }

    std::printf("capture, ms of CPU per second of 7.1 int24 audio at 48 kHz, in chunks of %d frames", kChunk);
    if (runs > 1)
        std::printf(" (min / median / max of %d runs)", runs);
    std::printf("\n%-40s %-24s %s\n", "case", "ms per second", "goal");
    brovanelle::bench::Goals goals;
    char goal[16];
    std::snprintf(goal, sizeof goal, "<= %.0f", kGoalMsPerSecond);
    std::printf("%-40s %-24s %s\n", "conversion to float and down-mix", capture.format("%.3f").c_str(),
                goals.atMost(capture, kGoalMsPerSecond, goal).c_str());
    std::printf("%-40s %-24s %s\n", "plain copy of the same bytes", copy.format("%.3f").c_str(), "-");
    goals.print();
    return 0;
}
