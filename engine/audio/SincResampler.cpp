/*
 * Converts interleaved audio between sample rates with a table of windowed-sinc filters. The
 * constructor checks its arguments, builds the table and picks a render function. Each process
 * call then appends input to the history, counts the output frames whose whole window has arrived,
 * renders them as one job and drops input that no later frame reads. Frame positions are absolute
 * indices that start with the silent lead-in, so outputCount, historyStart and the history must
 * change together.
 */
#include "engine/audio/SincResampler.h"

#include "engine/audio/SincResamplerKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brovanelle
{

// The class and the kernels each declare these constants, and a mismatch would make the kernels
// read the table with the wrong stride.
static_assert(sinc::kTaps == SincResampler::kTaps && sinc::kPhases == SincResampler::kPhases &&
                  sinc::kLeadIn == SincResampler::kLeadIn,
              "the kernels and the resampler agree on the table's shape");

namespace sinc
{

namespace
{

// rendererFor takes a class template as its parameter, so the function template is wrapped in a
// struct.
template <int C>
struct Portable
{
    static void render(const Job& job) { renderPortable<C>(job); }
};

#if defined(__SSE2__)
template <int C>
struct Sse2
{
    static void render(const Job& job) { renderSse2From<C>(job, 0); }
};
#endif

} // namespace

RenderFn portableRenderer(int channels)
{
    return rendererFor<Portable>(channels);
}

RenderFn sse2Renderer(int channels)
{
#if defined(__SSE2__)
    return rendererFor<Sse2>(channels);
#else
    (void)channels;
    // Null makes the constructor fall back to the portable kernels.
    return nullptr;
#endif
}

} // namespace sinc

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
    // The tolerance is an absolute difference between the rates, not a relative one.
    return std::fabs(inRate - outRate) < kPassthroughTolerance;
}

void setError(std::string* error, const char* text)
{
    if (error != nullptr)
        *error = text;
}

} // namespace

// Writes `error` only on refusal; on success the string keeps its old content.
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
    // Equal rates skip the ratio limit because they are copied and never reach the kernels.
    if (!ratesEqual(inRate, outRate) && !(r >= 1.0 / kMaxRatio && r <= kMaxRatio))
    {
        setError(error, "sample rate ratio must be between 1/64 and 64");
        return false;
    }
    return true;
}

SincResampler::SincResampler(double inRate_, double outRate_, int channels_, Simd simd_)
    : inRate(inRate_), outRate(outRate_), channels(channels_), ratio(inRate_ / outRate_),
      simd(simdOrBest(simd_))
{
    valid = validate(inRate, outRate, channels);
    if (!valid)
        return;
    passthrough = ratesEqual(inRate, outRate);
    if (passthrough)
        return;
    // The order matters: the interpolation rows are derived from the phase table.
    buildPhaseTable();
    buildInterpolationRows();
    primeHistory();
    switch (simd)
    {
        case Simd::portable:
            renderFn = sinc::portableRenderer(channels);
            break;
        case Simd::sse2:
            renderFn = sinc::sse2Renderer(channels);
            break;
        case Simd::avx2:
            renderFn = sinc::avx2Renderer(channels);
            break;
    }
    if (renderFn == nullptr) // a build without the set's kernels
    {
        simd = Simd::portable;
        renderFn = sinc::portableRenderer(channels);
    }
}

// Sums the power series, getting each term from the one before by a factor q / k². For z = 2, q is
// 1 and the terms run 1, 1, 1/4, 1/36. It stops once a term is too small to change the double sum.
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
    // The cutoff is a fraction of the input's Nyquist frequency. Going from 48000 to 24000 gives
    // 0.5 × 0.94 = 0.47, which keeps out content the lower rate can't hold; going up gives 0.94.
    const double fc = std::min(outRate / inRate, 1.0) * 0.94;
    const double norm = besselI0(kBeta);
    phaseTable.assign(static_cast<std::size_t>(kRows) * kTaps, 0.0f);
    // The extra row, p = 256, is an offset of one whole frame and serves as the upper neighbour of
    // phase 255.
    for (int p = 0; p < kRows; ++p)
    {
        float* row = phaseTable.data() + static_cast<std::size_t>(p) * kTaps;
        double sum = 0.0;
        for (int j = 0; j < kTaps; ++j)
        {
            const double d = j - kLeadIn;
            const double x = d - p / static_cast<double>(kPhases);
            // At the centre the quotient would be 0/0, so its limit of 1 is used.
            const double s = std::fabs(x * fc) < 1e-12 ? 1.0 : std::sin(kPi * x * fc) / (kPi * x * fc);
            const double u = x / kHalfWidth;
            // x spans -32 to 32. At either end u is ±1 and the weight is 0, which also keeps the
            // square root's argument positive.
            const double w = std::fabs(u) < 1.0 ? besselI0(kBeta * std::sqrt(1.0 - u * u)) / norm : 0.0;
            const double h = fc * s * w;
            row[j] = static_cast<float>(h);
            sum += h;
        }
        // Scaling each row to a sum of 1 gives a constant signal the same level at every phase, up
        // to float rounding.
        for (int j = 0; j < kTaps; ++j)
            row[j] = static_cast<float>(static_cast<double>(row[j]) / sum);
    }
}

void SincResampler::buildInterpolationRows()
{
    interpolationRows.resize(static_cast<std::size_t>(kPhases) * sinc::kRowStride);
    for (int p = 0; p < kPhases; ++p)
    {
        const float* r0 = phaseTable.data() + static_cast<std::size_t>(p) * kTaps;
        const float* r1 = r0 + kTaps;
        float* row = interpolationRows.data() + static_cast<std::size_t>(p) * sinc::kRowStride;
        for (int j = 0; j < kTaps; ++j)
        {
            row[j] = r0[j];
            row[kTaps + j] = r1[j] - r0[j];
        }
    }
}

void SincResampler::primeHistory()
{
    // The first real input frame gets absolute index 31, which is also the base of output frame 0.
    // Its window covers 0 to 63, so it needs 33 input frames.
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
    // Frame n is ready while its newest tap has arrived. The base never falls as n grows, so the first
    // frame that is not ready is found from an estimate and a few exact steps around it.
    const auto ready = [&](std::uint64_t n) { return sinc::baseOf(n, ratio) + kLookAhead < end; };
    // Solves n × ratio + 31 + 32 = end for n. With ratio 2 and 100 input frames, end is 131 and
    // the estimate is 34: frame 33 needs index 129 and is ready, frame 34 needs 131 and is not.
    const double estimate = static_cast<double>(end - kLookAhead - kLeadIn) / ratio;
    std::uint64_t firstNotReady = outputCount;
    // Comparing first keeps a negative estimate, normal while little input has arrived, from being
    // cast to unsigned.
    if (estimate > static_cast<double>(outputCount))
        firstNotReady = static_cast<std::uint64_t>(estimate);
    while (firstNotReady > outputCount && !ready(firstNotReady - 1))
        --firstNotReady;
    while (ready(firstNotReady))
        ++firstNotReady;
    return static_cast<std::size_t>(firstNotReady - outputCount);
}

std::uint64_t SincResampler::inputNeededFor(std::uint64_t frames) const
{
    if (!valid)
        return std::numeric_limits<std::uint64_t>::max();
    if (frames == 0)
        return 0;
    if (passthrough)
        return frames; // a passthrough makes each output frame of its input frame at once
    // The last of those frames is ready once its newest tap has arrived.
    const std::int64_t held = static_cast<std::int64_t>(history.size()) / channels;
    const std::int64_t end = historyStart + held;
    // One past the newest tap of the last wanted frame. On a new instance, one frame needs 31 + 32
    // + 1 = 64 against an end of 31, so 33 more input frames.
    const std::int64_t needed = sinc::baseOf(outputCount + frames - 1, ratio) + kLookAhead + 1;
    return needed > end ? static_cast<std::uint64_t>(needed - end) : 0;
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
        // Must come before the job takes output.data(), since growing the vector can move its
        // storage.
        output.resize(oldSize + count * static_cast<std::size_t>(channels));
        const sinc::Job job{interpolationRows.data(), history.data(), historyStart, end, outputCount, ratio,
                            output.data() + oldSize,  count};
        renderFn(job);
        outputCount += count;
    }

    // Compacted once per call. Within kMaxRatio the next window never starts past the newest frame;
    // the bound on `drop` keeps the absolute indices right even if rounding ever made it so.
    const std::int64_t keep = sinc::baseOf(outputCount, ratio) - kLeadIn;
    // `keep` is where the next output frame's window starts. After the 34 frames of the ratio 2
    // example it is 99 - 31 = 68, so 68 of the 131 held frames go and 63 stay.
    if (keep > historyStart)
    {
        const std::int64_t drop =
            std::min<std::int64_t>(keep - historyStart, static_cast<std::int64_t>(held));
        history.erase(history.begin(), history.begin() + drop * channels);
        // Advances by exactly the frames erased, or windowOf would point the kernels at the wrong
        // samples.
        historyStart += drop;
    }
}

} // namespace brovanelle
