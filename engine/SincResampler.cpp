/*
 * Converts interleaved audio from one sample rate to another, piece by piece, with a windowed-sinc
 * filter read from a precomputed table. process appends input to history, counts the output frames
 * whose whole window has arrived, renders them and drops the input that later frames no longer
 * need. Positions are absolute: outputCount numbers the output frames and historyStart is the
 * index of the oldest frame held, so the way input is split into calls does not change the result.
 * Rates that are practically equal bypass all this and are copied.
 */
#include "engine/SincResampler.h"

#include <algorithm>
#include <cmath>

namespace brovanelle
{

namespace
{

constexpr double kPi = 3.141592653589793;
constexpr double kBeta = 8.6;
// The window falls to zero this many input frames from its centre, which matches the reach of the
// taps, from 31 before base to 32 after it.
constexpr double kHalfWidth = 32.0;
constexpr double kPassthroughTolerance = 1e-6;
// The newest tap of an output frame at base lies this many frames after base.
constexpr std::int64_t kLookAhead = 32;

void setError(std::string* error, const char* text)
{
    if (error != nullptr)
        *error = text;
}

// Where output frame n reads: the first input frame of its window (absolute index), and the two table
// rows with the interpolation weight between them.
struct Tap
{
    std::int64_t first;
    int phase;
    float t;
};

// Multiplies from the absolute frame number rather than adding ratio step by step, so rounding
// errors do not pile up in a long stream. The formula must stay the same as in tapOf, because the
// ready count and the compaction trust it to describe the window that tapOf reads.
inline std::int64_t baseOf(std::uint64_t n, double ratio)
{
    return static_cast<std::int64_t>(std::floor(static_cast<double>(n) * ratio + SincResampler::kLeadIn));
}

inline Tap tapOf(std::uint64_t n, double ratio)
{
    const double position = static_cast<double>(n) * ratio + SincResampler::kLeadIn;
    const std::int64_t base = static_cast<std::int64_t>(std::floor(position));
    const double scaled = (position - static_cast<double>(base)) * SincResampler::kPhases;
    // interpolateRows also reads the row after this one, so the phase must stay below kPhases.
    const int phase = std::min(static_cast<int>(scaled), SincResampler::kPhases - 1);
    return {base - SincResampler::kLeadIn, phase, static_cast<float>(scaled - phase)};
}

inline void interpolateRows(const float* table, const Tap& tap, float* coef)
{
    const float* r0 = table + static_cast<std::size_t>(tap.phase) * SincResampler::kTaps;
    const float* r1 = r0 + SincResampler::kTaps;
    const float t = tap.t;
    for (int j = 0; j < SincResampler::kTaps; ++j)
        coef[j] = r0[j] + t * (r1[j] - r0[j]);
}

// K output frames of C channels at once: the K × C sums are independent, so they run side by side,
// while each of them still adds its 64 products in tap order.
template <int C, int K>
inline void renderFrames(const float* table, const float* frames, std::int64_t historyStart,
                         std::uint64_t firstFrame, double ratio, float* out)
{
    alignas(64) float coef[K][SincResampler::kTaps];
    const float* x[K];
    for (int k = 0; k < K; ++k)
    {
        const Tap tap = tapOf(firstFrame + static_cast<std::uint64_t>(k), ratio);
        interpolateRows(table, tap, coef[k]);
        // Turns the absolute index into a place in history; the window must not begin before
        // historyStart.
        x[k] = frames + static_cast<std::size_t>(tap.first - historyStart) * C;
    }

    // Taps form the outer loop, so each step adds one product to all K × C sums.
    float acc[K][C] = {};
    for (int j = 0; j < SincResampler::kTaps; ++j)
    {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k)
        {
            const float cj = coef[k][j];
            const float* xj = x[k] + static_cast<std::size_t>(j) * C;
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c)
                acc[k][c] += cj * xj[c];
        }
    }

    for (int k = 0; k < K; ++k)
        for (int c = 0; c < C; ++c)
            out[k * C + c] = acc[k][c];
}

} // namespace

// Checks the arguments without building a converter; error is optional and is written only on
// failure.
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
    // Rates this close skip the ratio test, as they are copied and never filtered.
    const bool equal = std::fabs(inRate - outRate) < kPassthroughTolerance;
    const double r = inRate / outRate;
    if (!equal && !(r >= 1.0 / kMaxRatio && r <= kMaxRatio))
    {
        setError(error, "sample rate ratio must be between 1/64 and 64");
        return false;
    }
    return true;
}

// An invalid converter stays inert: process and reset return at once. The checks come first
// because renderFor uses the channel count as an index, and passthrough needs neither table nor
// history.
SincResampler::SincResampler(double inRate_, double outRate_, int channels_)
    : inRate(inRate_), outRate(outRate_), channels(channels_), ratio(inRate_ / outRate_)
{
    valid = validate(inRate, outRate, channels);
    if (!valid)
        return;
    passthrough = std::fabs(inRate - outRate) < kPassthroughTolerance;
    if (passthrough)
        return;
    buildPhaseTable();
    primeHistory();
    renderFn = renderFor(channels);
}

// Sums the power series of the modified Bessel function I0, getting each term from the one before
// by multiplying with q / k². For z = 2, q is 1 and the terms run 1, 1, 0.25, 0.028. It stops when
// a term is too small to change a double sum.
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
    // The cutoff, as a fraction of half the input rate, follows the lower of the two rates, and
    // 0.94 leaves room for the filter to fall off. From 96 to 48 kHz it is 0.47, or 22.56 kHz,
    // below the 24 kHz the output can carry.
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
            // Distance of tap j from an output position that lies p / kPhases of a frame past
            // base.
            const double x = d - p / static_cast<double>(kPhases);
            // The sinc is 0 / 0 at its centre, where its limit is 1.
            const double s = std::fabs(x * fc) < 1e-12 ? 1.0 : std::sin(kPi * x * fc) / (kPi * x * fc);
            const double u = x / kHalfWidth;
            // Kaiser window; the test on u keeps the square root's argument positive.
            const double w = std::fabs(u) < 1.0 ? besselI0(kBeta * std::sqrt(1.0 - u * u)) / norm : 0.0;
            const double h = fc * s * w;
            row[j] = static_cast<float>(h);
            sum += h;
        }
        // Scales each row to a sum of 1, so a constant signal keeps its level at every phase, also
        // between two rows.
        for (int j = 0; j < kTaps; ++j)
            row[j] = static_cast<float>(static_cast<double>(row[j]) / sum);
    }
}

void SincResampler::primeHistory()
{
    // These zero frames stand in for the input before the stream, so output frame 0 is centred on
    // the first real input frame. It needs 32 more after that one, so nothing comes out until 33
    // have arrived.
    history.assign(static_cast<std::size_t>(channels) * kLeadIn, 0.0f);
    outputCount = 0;
    historyStart = 0;
}

// Starts a new stream with the same rates and channels; the phase table depends only on the rates
// and is kept.
void SincResampler::reset()
{
    if (!valid)
        return;
    history.clear();
    if (!passthrough)
        primeHistory();
}

std::size_t SincResampler::countReadyFrames(std::int64_t end) const
{
    std::size_t count = 0;
    // A frame is ready once its newest tap is held. With ratio 2 and a first call of 1024 frames,
    // end is 31 + 1024 = 1055, and 2n + 63 < 1055 gives 496 frames.
    while (baseOf(outputCount + count, ratio) + kLookAhead < end)
        ++count;
    return count;
}

template <int C>
void SincResampler::render(float* out, std::size_t count)
{
    // Several frames at once hide the latency of each sum's chain of additions; with many channels
    // the channels alone fill the vector registers.
    constexpr int K = C <= 2 ? 4 : (C <= 8 ? 2 : 1);
    const float* table = phaseTable.data();
    const float* frames = history.data();
    std::size_t i = 0;
    for (; i + K <= count; i += K)
        renderFrames<C, K>(table, frames, historyStart, outputCount + i, ratio, out + i * C);
    for (; i < count; ++i)
        renderFrames<C, 1>(table, frames, historyStart, outputCount + i, ratio, out + i * C);
    // Advanced only after both loops, which number their frames from the old value. count must
    // come from countReadyFrames, or the taps would read past the end of history.
    outputCount += count;
}

// Maps the run-time channel count to a render compiled for it; channels must already be validated
// as 1 to 16.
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

// Appends to output and leaves what it already holds. Converted audio lags the input, because the
// last frames of a call wait for the input that completes their windows.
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
        // Kept as an offset, since resize may move the samples.
        const std::size_t oldSize = output.size();
        output.resize(oldSize + count * static_cast<std::size_t>(channels));
        (this->*renderFn)(output.data() + oldSize, count);
    }

    // Compacted once per call. The next frame's window may start past the newest frame only at ratios
    // near the limit; then everything held goes and the rest is skipped as it arrives.
    const std::int64_t keep = baseOf(outputCount, ratio) - kLeadIn;
    if (keep > historyStart)
    {
        const std::int64_t drop =
            std::min<std::int64_t>(keep - historyStart, static_cast<std::int64_t>(held));
        history.erase(history.begin(), history.begin() + drop * channels);
        // Moves together with the erase, so absolute indexes still point at the same frames. In
        // the example with ratio 2, 992 frames go and 63 stay.
        historyStart += drop;
    }
}

} // namespace brovanelle
