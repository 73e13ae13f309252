#include "engine/audio/SincResampler.h"

#include "engine/audio/SincResamplerKernels.h"

#include <algorithm>
#include <cmath>

namespace brovanelle
{

namespace
{

constexpr double kPi = 3.141592653589793;
constexpr double kBeta = 8.6;
constexpr double kHalfWidth = 32.0;
constexpr double kPassthroughTolerance = 1e-6;
// The newest tap of an output frame at base lies this many frames after base.
constexpr std::int64_t kLookAhead = 32;

// Rates this close are the same rate: the samples pass through unchanged.
bool ratesEqual(double inRate, double outRate)
{
    return std::fabs(inRate - outRate) < kPassthroughTolerance;
}

void setError(std::string* error, const char* text)
{
    if (error != nullptr)
        *error = text;
}

} // namespace

bool SincResampler::validate(double inRate, double outRate, int channels, std::string* error)
{
    if (!std::isfinite(inRate) || !std::isfinite(outRate) || inRate <= 0.0 || outRate <= 0.0)
    {
        setError(error, "sample rate must be a positive finite number");
        return false;
    }
    if (channels < 1 || channels > kMaxChannels)
    {
        setError(error, "channel count must be 1 to 16");
        return false;
    }
    const double r = inRate / outRate;
    if (!ratesEqual(inRate, outRate) && !(r >= 1.0 / kMaxRatio && r <= kMaxRatio))
    {
        setError(error, "sample rate ratio must be between 1/64 and 64");
        return false;
    }
    return true;
}

SincResampler::SincResampler(double inRate_, double outRate_, int channels_)
    : inRate(inRate_), outRate(outRate_), channels(channels_), ratio(inRate_ / outRate_)
{
    valid = validate(inRate, outRate, channels);
    if (!valid)
        return;
    passthrough = ratesEqual(inRate, outRate);
    if (passthrough)
        return;
    buildPhaseTable();
    primeHistory();
    renderFn = renderFor(channels);
}

double SincResampler::besselI0(double z)
{
    const double q = z * z / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 63; ++k)
    {
        term = term * q / static_cast<double>(k * k);
        sum = sum + term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

void SincResampler::buildPhaseTable()
{
    const double fc = std::min(outRate / inRate, 1.0) * 0.94;
    const double norm = besselI0(kBeta);
    phaseTable.assign(static_cast<std::size_t>(kRows) * kTaps, 0.0f);
    for (int p = 0; p < kRows; ++p)
    {
        float* row = phaseTable.data() + static_cast<std::size_t>(p) * kTaps;
        double sum = 0.0;
        for (int j = 0; j < kTaps; ++j)
        {
            const double d = j - kLeadIn;
            const double x = d - p / static_cast<double>(kPhases);
            const double s = std::fabs(x * fc) < 1e-12 ? 1.0 : std::sin(kPi * x * fc) / (kPi * x * fc);
            const double u = x / kHalfWidth;
            const double w = std::fabs(u) < 1.0 ? besselI0(kBeta * std::sqrt(1.0 - u * u)) / norm : 0.0;
            const double h = fc * s * w;
            row[j] = static_cast<float>(h);
            sum += h;
        }
        for (int j = 0; j < kTaps; ++j)
            row[j] = static_cast<float>(static_cast<double>(row[j]) / sum);
    }
}

void SincResampler::primeHistory()
{
    history.assign(static_cast<std::size_t>(channels) * kLeadIn, 0.0f);
    outputCount = 0;
    historyStart = 0;
}

void SincResampler::reset()
{
    if (valid && !passthrough) // a passthrough never keeps history
        primeHistory();
}

std::size_t SincResampler::countReadyFrames(std::int64_t end) const
{
    std::size_t count = 0;
    while (sinc::baseOf(outputCount + count, ratio) + kLookAhead < end)
        ++count;
    return count;
}

template <int C>
void SincResampler::render(float* out, std::size_t count)
{
    constexpr int K = sinc::framesPerBlock<C>();
    const float* table = phaseTable.data();
    const float* frames = history.data();
    std::size_t i = 0;
    for (; i + K <= count; i += K)
        sinc::renderBlock<C, K>(table, frames, historyStart, outputCount + i, ratio, out + i * C);
    for (; i < count; ++i)
        sinc::renderBlock<C, 1>(table, frames, historyStart, outputCount + i, ratio, out + i * C);
    outputCount += count;
}

SincResampler::RenderFn SincResampler::renderFor(int channels)
{
    static constexpr RenderFn table[kMaxChannels] = {
        &SincResampler::render<1>,  &SincResampler::render<2>,  &SincResampler::render<3>,
        &SincResampler::render<4>,  &SincResampler::render<5>,  &SincResampler::render<6>,
        &SincResampler::render<7>,  &SincResampler::render<8>,  &SincResampler::render<9>,
        &SincResampler::render<10>, &SincResampler::render<11>, &SincResampler::render<12>,
        &SincResampler::render<13>, &SincResampler::render<14>, &SincResampler::render<15>,
        &SincResampler::render<16>,
    };
    return table[channels - 1];
}

void SincResampler::process(const float* input, std::size_t frames, std::vector<float>& output)
{
    if (!valid || frames == 0)
        return;
    const std::size_t samples = frames * static_cast<std::size_t>(channels);
    if (passthrough)
    {
        output.insert(output.end(), input, input + samples);
        return;
    }

    history.insert(history.end(), input, input + samples);
    const std::size_t held = history.size() / static_cast<std::size_t>(channels);
    const std::int64_t end = static_cast<std::int64_t>(held) + historyStart;

    const std::size_t count = countReadyFrames(end);
    if (count > 0)
    {
        const std::size_t oldSize = output.size();
        output.resize(oldSize + count * static_cast<std::size_t>(channels));
        (this->*renderFn)(output.data() + oldSize, count);
    }

    // Compacted once per call. Within kMaxRatio the next window never starts past the newest frame;
    // the bound on `drop` keeps the absolute indices right even if rounding ever made it so.
    const std::int64_t keep = sinc::baseOf(outputCount, ratio) - kLeadIn;
    if (keep > historyStart)
    {
        const std::int64_t drop =
            std::min<std::int64_t>(keep - historyStart, static_cast<std::int64_t>(held));
        history.erase(history.begin(), history.begin() + drop * channels);
        historyStart += drop;
    }
}

} // namespace brovanelle
