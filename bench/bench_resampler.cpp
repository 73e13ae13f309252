// Throughput of SincResampler beside libsoxr at its high-quality setting, on the same input, fed in
// chunks of 1024 frames as the engine reads its FIFO. Prints input frames per second for both and
// the ratio (above 1: SincResampler is faster).

#include "engine/audio/SincResampler.h"

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace
{

constexpr double kOutRate = 48000.0;
constexpr std::size_t kChunk = 1024;
constexpr int kRuns = 15;

using Clock = std::chrono::steady_clock;

std::vector<float> makeInput(std::size_t frames, int channels)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(frames * static_cast<std::size_t>(channels));
    for (float& s : v)
        s = dist(rng);
    return v;
}

// Best of several timed runs of `pass` (one pass over the whole input), in input frames per second:
// the best run is the one least disturbed by other work on the machine.
double measure(std::size_t framesPerPass, const std::function<void()>& pass)
{
    pass(); // warm-up: tables, caches, first allocations
    double best = 0.0;
    for (int run = 0; run < kRuns; ++run)
    {
        const auto start = Clock::now();
        pass();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, static_cast<double>(framesPerPass) / seconds);
    }
    return best;
}

double measureSinc(double inRate, int channels, const std::vector<float>& input, std::size_t frames)
{
    brovanelle::SincResampler resampler(inRate, kOutRate, channels);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(kOutRate) * 12);
    volatile float sink = 0.0f;
    return measure(frames,
                   [&]
                   {
                       for (std::size_t i = 0; i < frames; i += kChunk)
                       {
                           out.clear();
                           resampler.process(input.data() + i * static_cast<std::size_t>(channels), kChunk,
                                             out);
                           if (!out.empty())
                               sink = out.back();
                       }
                   });
}

double measureSoxr(double inRate, int channels, const std::vector<float>& input, std::size_t frames)
{
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1); // one thread, as SincResampler
    soxr_t soxr =
        soxr_create(inRate, kOutRate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (soxr == nullptr)
    {
        std::fprintf(stderr, "soxr_create: %s\n", error);
        return 0.0;
    }
    const std::size_t outCapacity = kChunk * 4;
    std::vector<float> out(outCapacity * static_cast<std::size_t>(channels));
    volatile float sink = 0.0f;
    const double rate =
        measure(frames,
                [&]
                {
                    for (std::size_t i = 0; i < frames; i += kChunk)
                    {
                        std::size_t done = 0;
                        std::size_t produced = 0;
                        soxr_process(soxr, input.data() + i * static_cast<std::size_t>(channels), kChunk,
                                     &done, out.data(), outCapacity, &produced);
                        if (produced > 0)
                            sink = out[produced * static_cast<std::size_t>(channels) - 1];
                    }
                });
    soxr_delete(soxr);
    return rate;
}

} // namespace

int main()
{
    const std::size_t frames = kChunk * 64;
    std::printf("%-12s %4s %16s %16s %8s\n", "conversion", "ch", "SincResampler", "soxr HQ", "ratio");
    std::printf("%-12s %4s %16s %16s %8s\n", "", "", "(in frames/s)", "(in frames/s)", "");
    for (double inRate : {44100.0, 96000.0})
    {
        for (int channels : {2, 6, 12})
        {
            const std::vector<float> input = makeInput(frames, channels);
            const double sinc = measureSinc(inRate, channels, input, frames);
            const double soxr = measureSoxr(inRate, channels, input, frames);
            std::printf("%5.1f->48k   %4d %16.3e %16.3e %8.2f\n", inRate / 1000.0, channels, sinc, soxr,
                        soxr > 0.0 ? sinc / soxr : 0.0);
        }
    }
    return 0;
}
