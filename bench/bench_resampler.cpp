// Throughput of SincResampler beside libsoxr at its high-quality setting, on the same input, fed in
// chunks of 1024 frames as the engine reads its FIFO. Prints input frames per second for both and
// their ratio (above 1: SincResampler is faster) with the goal beside it, met or missed by the median. The
// two converters take turns pass by pass, so that both see the same load on the machine; each keeps its best
// pass.
//
//   bench_resampler [--runs N]

#include "bench/BenchRuns.h"
#include "engine/audio/SincResampler.h"

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using brovanelle::bench::Figures;
using Clock = std::chrono::steady_clock;

constexpr double kOutRate = 48000.0;
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kPassFrames = kChunk * 64;
constexpr int kPasses = 15;

std::vector<float> makeInput(std::size_t frames, int channels)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(frames * static_cast<std::size_t>(channels));
    for (float& s : v)
        s = dist(rng);
    return v;
}

// One pass converts the whole input; returns false when the converter failed.
class Converter
{
public:
    virtual ~Converter() = default;
    virtual bool pass(const std::vector<float>& input) = 0;
};

class Sinc final : public Converter
{
public:
    Sinc(double inRate, int channelCount) : resampler(inRate, kOutRate, channelCount), channels(channelCount)
    {
        out.reserve(kChunk * 4 * static_cast<std::size_t>(channels));
    }

    bool pass(const std::vector<float>& input) override
    {
        for (std::size_t i = 0; i < kPassFrames; i += kChunk)
        {
            out.clear();
            resampler.process(input.data() + i * static_cast<std::size_t>(channels), kChunk, out);
            if (!out.empty())
                sink = out.back();
        }
        return resampler.isValid();
    }

private:
    brovanelle::SincResampler resampler;
    const int channels;
    std::vector<float> out;
    volatile float sink = 0.0f;
};

class Soxr final : public Converter
{
public:
    Soxr(double inRate, int channelCount) : channels(static_cast<std::size_t>(channelCount))
    {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1); // one thread, as SincResampler
        soxr = soxr_create(inRate, kOutRate, static_cast<unsigned>(channelCount), &error, &io, &quality,
                           &runtime);
        if (soxr == nullptr)
            std::fprintf(stderr, "soxr_create: %s\n", error);
        out.resize(kOutCapacity * channels);
    }
    ~Soxr() override { soxr_delete(soxr); }

    // Every chunk is fed until libsoxr has taken all of it, so that both converters do the same work.
    bool pass(const std::vector<float>& input) override
    {
        if (soxr == nullptr)
            return false;
        for (std::size_t i = 0; i < kPassFrames; i += kChunk)
        {
            const float* chunk = input.data() + i * channels;
            std::size_t left = kChunk;
            while (left > 0)
            {
                std::size_t taken = 0;
                std::size_t produced = 0;
                if (soxr_process(soxr, chunk, left, &taken, out.data(), kOutCapacity, &produced) != nullptr ||
                    (taken == 0 && produced == 0))
                    return false;
                if (produced > 0)
                    sink = out[produced * channels - 1];
                chunk += taken * channels;
                left -= taken;
            }
        }
        return true;
    }

private:
    static constexpr std::size_t kOutCapacity = kChunk * 4;
    const std::size_t channels;
    soxr_t soxr = nullptr;
    std::vector<float> out;
    volatile float sink = 0.0f;
};

double secondsOf(Converter& converter, const std::vector<float>& input, bool& ok)
{
    const auto start = Clock::now();
    ok = converter.pass(input) && ok;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Row
{
    double inRate;
    int channels;
    double goal; // least ratio wanted; 0 for none
    Figures sinc, soxr, ratio;
};

// One run of a row: a warm-up pass each, then kPasses turns; the best pass of each converter counts.
bool measure(Row& row)
{
    const std::vector<float> input = makeInput(kPassFrames, row.channels);
    Sinc sinc(row.inRate, row.channels);
    Soxr soxr(row.inRate, row.channels);
    bool ok = true;
    secondsOf(sinc, input, ok);
    secondsOf(soxr, input, ok);
    double bestSinc = 1e30;
    double bestSoxr = 1e30;
    for (int i = 0; i < kPasses && ok; ++i)
    {
        bestSinc = std::min(bestSinc, secondsOf(sinc, input, ok));
        bestSoxr = std::min(bestSoxr, secondsOf(soxr, input, ok));
    }
    if (!ok)
        return false;
    row.sinc.add(kPassFrames / bestSinc);
    row.soxr.add(kPassFrames / bestSoxr);
    row.ratio.add(bestSoxr / bestSinc);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = brovanelle::bench::runsFromArguments(argc, argv);
    if (runs == 0)
        return brovanelle::bench::usage(argv[0]);

    std::vector<Row> rows;
    for (const double inRate : {44100.0, 96000.0})
        for (const int channels : {2, 6, 12})
        {
            double goal = 0.0;
            if (inRate == 44100.0 && channels == 12)
                goal = 1.5;
            else if (inRate == 44100.0 && channels == 2)
                goal = 1.0;
            rows.push_back({inRate, channels, goal, {}, {}, {}});
        }

    for (int run = 0; run < runs; ++run)
        for (Row& row : rows)
            if (!measure(row))
            {
                std::fprintf(stderr, "a converter failed at %.0f Hz, %d channels\n", row.inRate,
                             row.channels);
                return 1;
            }

    std::printf("resampler throughput in input frames per second, chunks of %zu frames", kChunk);
    if (runs > 1)
        std::printf(" (min / median / max of %d runs)", runs);
    std::printf("\n");
    std::printf("%-11s %3s  %-30s %-30s %-20s %s\n", "conversion", "ch", "SincResampler", "soxr HQ", "ratio",
                "goal");
    brovanelle::bench::Goals goals;
    for (const Row& row : rows)
    {
        char conversion[32];
        std::snprintf(conversion, sizeof conversion, "%.1f->48k", row.inRate / 1000.0);
        std::string goal = "-";
        if (row.goal > 0.0)
        {
            char text[16];
            std::snprintf(text, sizeof text, ">= %.1f", row.goal);
            goal = goals.atLeast(row.ratio, row.goal, text);
        }
        std::printf("%-11s %3d  %-30s %-30s %-20s %s\n", conversion, row.channels,
                    row.sinc.format("%.3g").c_str(), row.soxr.format("%.3g").c_str(),
                    row.ratio.format("%.2f").c_str(), goal.c_str());
    }
    goals.print();
    return 0;
}
