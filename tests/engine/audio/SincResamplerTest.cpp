/*
 * Checks the resampler from independent sides: how many frames come out and when, bit-exact
 * agreement with a plain reference loop, unity gain, accuracy on sines, suppression of images and
 * aliases, and refusal of unusable arguments. Audio is interleaved float, and process() appends to
 * the caller's vector, so tests follow a growing total. An instance carries history between calls:
 * run() continues from its present state, and a test that needs a clean start builds a new
 * instance or calls reset(). Tones pass through convertTone() and then either snrAgainstSine() or
 * amplitudesAt().
 */
#include "engine/audio/SincResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using brovanelle::SincResampler;

namespace
{

constexpr double kOut = 48000.0;
constexpr double kTwoPi = 6.283185307179586;

// Interleaved samples that depend only on the size and the seed, so two calls with equal arguments
// give the same input.
std::vector<float> noise(std::size_t frames, int channels, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(frames * static_cast<std::size_t>(channels));
    for (float& s : v)
        s = dist(rng);
    return v;
}

// Feeds `input` in calls of `chunk` frames (0: all at once).
std::vector<float> run(SincResampler& r, const std::vector<float>& input, std::size_t chunk)
{
    const std::size_t ch = static_cast<std::size_t>(r.getChannels());
    const std::size_t frames = input.size() / ch;
    std::vector<float> out;
    // For empty input the chunk stays 0, which is harmless because the loop below then has nothing
    // to do.
    if (chunk == 0)
        chunk = frames;
    // The last call takes the remainder: 5000 frames in calls of 1024 make four full calls and one
    // of 904.
    for (std::size_t i = 0; i < frames; i += chunk)
        r.process(input.data() + i * ch, std::min(chunk, frames - i), out);
    return out;
}

bool bitIdentical(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A plain transcription of the conversion, one frame and one channel at a time, on the instance's
// own table: the fast paths must match it bit for bit.
std::vector<float> referenceConvert(const SincResampler& r, const std::vector<float>& input)
{
    const int ch = r.getChannels();
    const double ratio = r.getRatio();
    const std::vector<float>& table = r.getPhaseTable();
    // Silence stands in for the 31 taps before the first sample. At n = 0 the window covers
    // history frames 0 to 63: 31 silent ones and the first 33 of the input.
    std::vector<float> history(static_cast<std::size_t>(ch) * 31, 0.0f);
    history.insert(history.end(), input.begin(), input.end());
    const std::int64_t end = static_cast<std::int64_t>(history.size()) / ch;
    std::vector<float> out;
    for (std::uint64_t n = 0;; ++n)
    {
        // The position is computed afresh from n instead of by adding the ratio each time, so
        // rounding errors do not pile up over a long input.
        const double p = static_cast<double>(n) * ratio + 31;
        const std::int64_t base = static_cast<std::int64_t>(std::floor(p));
        // The newest tap, base + 32, must exist. For n = 0 that means 64 history frames, so the
        // first output needs 33 input frames.
        if (base + 32 >= end)
            break;
        const double frac = p - static_cast<double>(base);
        // There are 256 phases between two input frames. A fraction of 0.3 gives 76.8, so row 76
        // with t = 0.8. The limit of 255 keeps row phase + 1 inside the table's 257 rows.
        const int phase = std::min(static_cast<int>(frac * 256), 255);
        const float t = static_cast<float>(frac * 256 - phase);
        float c[64];
        for (int j = 0; j < 64; ++j)
        {
            const float r0 = table[static_cast<std::size_t>(phase) * 64 + j];
            const float r1 = table[static_cast<std::size_t>(phase + 1) * 64 + j];
            // Linear interpolation between neighbouring rows. The form of the expression matters:
            // an algebraically equal one may round differently and break the bit comparison.
            c[j] = r0 + t * (r1 - r0);
        }
        for (int k = 0; k < ch; ++k)
        {
            float y = 0.0f;
            for (int j = 0; j < 64; ++j)
            {
                // Product and sum are separate steps, taken from the oldest tap to the newest.
                // Float addition is not associative, so another order could change the last bits.
                const float prod = c[j] * history[static_cast<std::size_t>((base - 31 + j) * ch + k)];
                y = y + prod;
            }
            out.push_back(y);
        }
    }
    return out;
}

std::size_t framesOf(const std::vector<float>& v, int channels)
{
    return v.size() / static_cast<std::size_t>(channels);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Output counts: frame n appears once floor(n × ratio) <= N − 33, in any division into calls.

struct CountCase
{
    double inRate;
    std::vector<std::size_t> calls;
    // Running totals, one for each entry of calls, because the output vector is kept from call to
    // call.
    std::vector<std::size_t> totalAfterEachCall;
};

// At 44100 Hz the ratio is 0.91875. 32 frames are one short of the first output; the 33rd releases
// frames 0 and 1 together, since both positions round down to 0. At 96000 Hz the ratio is 2, so
// 1024 frames allow 2n <= 991, which is n = 0 to 495: 496 frames.
TEST(SincResamplerCounts, FramesAppearWithTheNewestTap)
{
    const CountCase cases[] = {
        {44100, {32}, {0}},
        {44100, {32, 1}, {0, 2}},
        {44100, {441}, {446}},
        {96000, {1024, 1024}, {496, 1008}},
    };
    for (const CountCase& c : cases)
    {
        SCOPED_TRACE(c.inRate);
        SincResampler r(c.inRate, kOut, 2);
        std::vector<float> out;
        for (std::size_t i = 0; i < c.calls.size(); ++i)
        {
            const std::vector<float> in = noise(c.calls[i], 2, static_cast<unsigned>(i));
            r.process(in.data(), c.calls[i], out);
            EXPECT_EQ(framesOf(out, 2), c.totalAfterEachCall[i]) << "after call " << i;
        }
    }
}

TEST(SincResamplerCounts, MatchTheLookAheadRuleAtManyRates)
{
    for (double inRate : {8000.0, 22050.0, 44100.0, 48001.0, 88200.0, 96000.0, 192000.0, 768000.0})
    {
        SincResampler r(inRate, kOut, 1);
        std::vector<float> out;
        std::size_t fed = 0;
        std::mt19937 rng(7);
        while (fed < 20000)
        {
            // The size may be 0, so empty calls are mixed in and must not disturb the count.
            const std::size_t n = rng() % 700;
            const std::vector<float> in(n, 0.25f);
            r.process(in.data(), n, out);
            fed += n;
            std::size_t expected = 0;
            // The check on 33 comes first because fed - 33 is unsigned and would wrap. The count
            // never has to go back: the positions rise with the frame number and fed only grows,
            // but it is recounted from 0 for each check.
            while (fed >= 33 && std::floor(static_cast<double>(expected) * r.getRatio()) <= double(fed - 33))
                ++expected;
            ASSERT_EQ(out.size(), expected) << inRate << " Hz after " << fed << " frames";
        }
    }
}

// The input still needed for the next packet is exactly what completes it: one frame less does not.
TEST(SincResamplerCounts, InputNeededForIsTheLeastThatCompletesTheFrames)
{
    for (double inRate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
    {
        SincResampler r(inRate, kOut, 2);
        std::vector<float> out;
        std::mt19937 rng(11);
        for (int round = 0; round < 40; ++round)
        {
            const std::size_t before = framesOf(out, 2);
            // Asked anew each round, from whatever position and history the earlier rounds left
            // behind.
            const std::uint64_t needed = r.inputNeededFor(480);
            ASSERT_GT(needed, 0u);
            // All but the last frame of it, in pieces: still short of 480 new frames.
            std::uint64_t fed = 0;
            while (fed + 1 < needed)
            {
                // The 1 + guarantees progress, and the upper bound stops exactly one frame short
                // of the amount needed.
                const std::uint64_t n = std::min<std::uint64_t>(1 + rng() % 300, needed - 1 - fed);
                const std::vector<float> in = noise(n, 2, static_cast<unsigned>(round));
                r.process(in.data(), n, out);
                fed += n;
            }
            ASSERT_LT(framesOf(out, 2) - before, 480u) << inRate << " Hz, round " << round;
            // The answer must also hold part of the way through: for the frames still missing, a
            // single input frame is left to feed.
            EXPECT_EQ(r.inputNeededFor(480 - (framesOf(out, 2) - before)), 1u);
            const std::vector<float> last = noise(1, 2, 99);
            r.process(last.data(), 1, out);
            // At least, not exactly: when the input rate is the lower one, a single input frame
            // can release several output frames. Any surplus is in out before the next round takes
            // its starting count.
            ASSERT_GE(framesOf(out, 2) - before, 480u) << inRate << " Hz, round " << round;
            EXPECT_EQ(r.inputNeededFor(0), 0u);
        }
    }
    const SincResampler inert(0.0, kOut, 2);
    // An instance that cannot convert never produces a frame, so the largest value stands for an
    // amount that no input reaches.
    EXPECT_EQ(inert.inputNeededFor(480), std::numeric_limits<std::uint64_t>::max());
}

// ---------------------------------------------------------------------------------------------------
// Passthrough: equal rates (closer than 1e-6 Hz) copy the input, with no lead-in.

TEST(SincResamplerPassthrough, CopiesInputUnchanged)
{
    // The distances from 48000 Hz are 0, 5e-7 on either side and 2e-6, so the last case is the
    // first to need the filter.
    struct
    {
        double inRate;
        bool passthrough;
    } cases[] = {{48000.0, true}, {48000.0000005, true}, {47999.9999995, true}, {48000.000002, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.inRate);
        SincResampler r(c.inRate, kOut, 2);
        EXPECT_EQ(r.isPassthrough(), c.passthrough);
        if (!c.passthrough)
            continue;
        // Copying needs no filter, so no table is built.
        EXPECT_TRUE(r.getPhaseTable().empty());
        const std::vector<float> in = noise(1024, 2, 3);
        // Two values already in the vector show that process() appends and leaves earlier output
        // alone.
        std::vector<float> out = {42.0f, 43.0f};
        r.process(in.data(), 1024, out);
        ASSERT_EQ(out.size(), 2 + in.size());
        EXPECT_EQ(out[0], 42.0f);
        EXPECT_EQ(std::memcmp(out.data() + 2, in.data(), in.size() * sizeof(float)), 0);
        r.reset();
        std::vector<float> again;
        r.process(in.data(), 1024, again);
        EXPECT_TRUE(bitIdentical(again, in));
    }
}

// ---------------------------------------------------------------------------------------------------
// Bit-exact output: every channel count, every path, any division into calls, reset.

struct ExactCase
{
    double inRate;
    int channels;
};

class SincResamplerExact : public ::testing::TestWithParam<ExactCase>
{
};

// Compares one call, several divisions into calls and a run after reset() with the same reference.
// The reference takes only the ratio, channel count and table from the instance, so r still has
// its initial history when run() first uses it.
TEST_P(SincResamplerExact, AnySplitAndResetGiveTheReferenceOutput)
{
    const ExactCase c = GetParam();
    const std::vector<float> in = noise(5000, c.channels, 11);
    SincResampler r(c.inRate, kOut, c.channels);
    ASSERT_TRUE(r.isValid());

    const std::vector<float> reference = referenceConvert(r, in);
    // Keeps the comparisons below from passing on two empty outputs.
    ASSERT_GT(reference.size(), 0u);
    const std::vector<float> whole = run(r, in, 0);
    EXPECT_TRUE(bitIdentical(whole, reference)) << "one call";

    for (std::size_t chunk : {1, 1024, 7})
    {
        // A new instance for each division, because the history of the previous run would change
        // the first frames.
        SincResampler fresh(c.inRate, kOut, c.channels);
        EXPECT_TRUE(bitIdentical(run(fresh, in, chunk), reference)) << "calls of " << chunk;
    }

    // After other input, reset starts over exactly like a new instance.
    const std::vector<float> other = noise(777, c.channels, 99);
    std::vector<float> discard;
    // 777 unrelated frames leave foreign samples in the history and a position other than the
    // start, both of which reset() has to clear.
    r.process(other.data(), 777, discard);
    r.reset();
    EXPECT_TRUE(bitIdentical(run(r, in, 1024), reference)) << "after reset";
}

// 3072000 Hz and 750 Hz are 64 times and 1/64 of the output rate, the two ends of the accepted
// range; 48000.5 Hz is close to the output rate but still filtered.
INSTANTIATE_TEST_SUITE_P(RatesAndChannels, SincResamplerExact,
                         ::testing::Values(ExactCase{44100, 2}, ExactCase{96000, 2}, ExactCase{88200, 1},
                                           ExactCase{44100, 3}, ExactCase{96000, 4}, ExactCase{96000, 6},
                                           ExactCase{44100, 8}, ExactCase{88200, 12}, ExactCase{22050, 16},
                                           ExactCase{192000, 5}, ExactCase{48000.5, 2}, ExactCase{3072000, 2},
                                           ExactCase{750, 2}),
                         [](const ::testing::TestParamInfo<ExactCase>& param)
                         {
                             // The cast drops the fraction, so 48000.5 shows as 48000. A further
                             // case must not repeat the whole-number rate and channel count of
                             // another, as test names have to be unique.
                             return std::to_string(static_cast<long long>(param.param.inRate)) + "Hz_" +
                                    std::to_string(param.param.channels) + "ch";
                         });

// ---------------------------------------------------------------------------------------------------
// Level: every table row sums to 1, so a constant input comes out unchanged after the lead-in.

TEST(SincResamplerLevel, TableRowsSumToOne)
{
    for (double inRate : {22050.0, 44100.0, 96000.0, 192000.0})
    {
        SincResampler r(inRate, kOut, 2);
        const std::vector<float>& table = r.getPhaseTable();
        // 256 phases and one closing row, so that phase 255 also has a following row to
        // interpolate towards.
        ASSERT_EQ(table.size(), 257u * 64u);
        for (int p = 0; p < 257; ++p)
        {
            double sum = 0.0;
            for (int j = 0; j < 64; ++j)
                sum += table[static_cast<std::size_t>(p) * 64 + j];
            EXPECT_NEAR(sum, 1.0, 1e-6) << inRate << " Hz, row " << p;
        }
        // The window is 0 at ±32 frames: the last tap of row 0 and the first of row 256.
        EXPECT_EQ(table[63], 0.0f);
        // Tap j of row p lies j − 31 − p / 256 frames from the output position: 63 − 31 − 0 = 32
        // for the one, 0 − 31 − 1 = −32 for the other.
        EXPECT_EQ(table[256 * 64], 0.0f);
    }
}

// Three channels of ones go in as calls of 480 frames. Once the window holds no silence, the
// output is just the sum of the interpolated coefficients, and that has to be 1.
TEST(SincResamplerLevel, ConstantInputGivesOneAfterTheLeadIn)
{
    for (double inRate : {22050.0, 44100.0, 88200.0, 96000.0, 192000.0})
    {
        SincResampler r(inRate, kOut, 3);
        const std::vector<float> in(3 * 6000, 1.0f);
        const std::vector<float> out = run(r, in, 480);
        ASSERT_GT(out.size(), 0u);
        EXPECT_LT(out[0], 0.99f) << "the first frame still sees the silent lead-in";
        std::size_t checked = 0;
        for (std::size_t n = 0; n < framesOf(out, 3); ++n)
        {
            // The window reaches 31 frames back, so earlier positions still include silence. At
            // 96000 Hz frame 15 lies at 30 and is skipped; frame 16 lies at 32 and is the first
            // one checked.
            if (std::floor(static_cast<double>(n) * r.getRatio()) < 31)
                continue;
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(out[n * 3 + c], 1.0f, 1e-5f) << inRate << " Hz, frame " << n;
            ++checked;
        }
        // Makes sure the skip above did not leave the loop with little or nothing to check.
        EXPECT_GT(checked, 1000u);
    }
}

TEST(SincResampler, BesselI0MatchesItsSeries)
{
    // Values of the series sum (z²/4)^k / (k!)² summed to 50 digits.
    struct
    {
        double z;
        double value;
    } cases[] = {
        {0.0, 1.0}, {1.0, 1.2660658777520083}, {8.6, 750.46115956316634}, {20.0, 43558282.559553533}};
    // The tolerance is relative, because the values run from 1 to over 43 million.
    for (const auto& c : cases)
        EXPECT_NEAR(SincResampler::besselI0(c.z), c.value, c.value * 1e-14) << c.z;
}

// ---------------------------------------------------------------------------------------------------
// Quality against analytic sines. Output frame n lies at input time n × ratio, so a filtered sine
// must match the sine sampled at n / 48000 s; the filter has no delay beyond the lead-in.

namespace
{

// Least-squares amplitudes of `signal` at `freqs` (Hz at the output rate), fitting a sine and a
// cosine for each.
std::vector<double> amplitudesAt(const std::vector<double>& signal, std::size_t first,
                                 const std::vector<double>& freqs)
{
    // Two unknowns for each frequency: the weights of its sine and its cosine.
    const std::size_t m = freqs.size() * 2;
    // The normal equations of the fit: a is the m × m matrix stored by rows, b the right-hand
    // side. Both are summed over the signal, so only one frame's basis values are held at a time.
    std::vector<double> a(m * m, 0.0), b(m, 0.0), basis(m);
    for (std::size_t n = first; n < signal.size(); ++n)
    {
        for (std::size_t f = 0; f < freqs.size(); ++f)
        {
            const double phase = kTwoPi * freqs[f] * static_cast<double>(n) / kOut;
            basis[2 * f] = std::sin(phase);
            basis[2 * f + 1] = std::cos(phase);
        }
        for (std::size_t i = 0; i < m; ++i)
        {
            b[i] += basis[i] * signal[n];
            for (std::size_t j = 0; j < m; ++j)
                a[i * m + j] += basis[i] * basis[j];
        }
    }
    for (std::size_t i = 0; i < m; ++i) // Gaussian elimination; the system is well conditioned
        for (std::size_t k = i + 1; k < m; ++k)
        {
            // There is no pivoting, so the diagonal must not come near zero. That needs distinct
            // frequencies strictly between 0 and half the output rate: a repeated one gives two
            // equal rows, and at either end the sine is 0 at every frame.
            const double f = a[k * m + i] / a[i * m + i];
            for (std::size_t j = i; j < m; ++j)
                a[k * m + j] -= f * a[i * m + j];
            b[k] -= f * b[i];
        }
    std::vector<double> x(m);
    // Back substitution from the last unknown up. The test reads i before lowering it, so the
    // unsigned index runs from m - 1 down to 0 without wrapping.
    for (std::size_t i = m; i-- > 0;)
    {
        double s = b[i];
        for (std::size_t j = i + 1; j < m; ++j)
            s -= a[i * m + j] * x[j];
        x[i] = s / a[i * m + i];
    }
    std::vector<double> amps;
    // Combining both weights makes the result independent of phase: weights of 0.3 and 0.4 give an
    // amplitude of 0.5.
    for (std::size_t f = 0; f < freqs.size(); ++f)
        amps.push_back(std::hypot(x[2 * f], x[2 * f + 1]));
    return amps;
}

// For ratios of amplitudes, hence the factor 20: a tenth gives −20 dB. The ratio of powers in
// snrAgainstSine() takes 10.
double dB(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// Peak level of the generated tones. Comparisons with the ideal signal and the relative levels use
// the same constant, so they hold if it changes.
constexpr double kAmplitude = 0.5;

struct Converted
{
    std::vector<double> left;  // from a sine
    std::vector<double> right; // from a cosine
    std::size_t firstFull;     // first frame whose window holds no lead-in
};

// Converts half a second of a tone, a sine on the left and a cosine on the right, so that errors
// are seen at two phases a quarter period apart. The tone may lie above the output's Nyquist
// frequency, which is how the alias cases use it.
Converted convertTone(double inRate, double toneHz)
{
    const std::size_t frames = static_cast<std::size_t>(inRate * 0.5);
    std::vector<float> in(frames * 2);
    for (std::size_t k = 0; k < frames; ++k)
    {
        const double phase = kTwoPi * toneHz * static_cast<double>(k) / inRate;
        in[2 * k] = static_cast<float>(kAmplitude * std::sin(phase));
        in[2 * k + 1] = static_cast<float>(kAmplitude * std::cos(phase));
    }
    SincResampler r(inRate, kOut, 2);
    const std::vector<float> out = run(r, in, 1024);
    Converted c;
    for (std::size_t n = 0; n < out.size() / 2; ++n)
    {
        c.left.push_back(out[2 * n]);
        c.right.push_back(out[2 * n + 1]);
    }
    // The window reaches 31 input frames back, so the frame's position has to be at least 31. At
    // 44100 Hz 31 / 0.91875 is 33.7, so frame 34 is the first.
    c.firstFull = static_cast<std::size_t>(std::ceil(31.0 / r.getRatio()));
    return c;
}

// Ratio in decibels of the ideal tone's power to that of the difference, summed over both
// channels. Every deviation counts as error, including a wrong level or a shift in time, because
// the ideal is not fitted to the output.
double snrAgainstSine(const Converted& c, double toneHz)
{
    double signal = 0.0, error = 0.0;
    for (std::size_t n = c.firstFull; n < c.left.size(); ++n)
    {
        const double phase = kTwoPi * toneHz * static_cast<double>(n) / kOut;
        const double wantL = kAmplitude * std::sin(phase);
        const double wantR = kAmplitude * std::cos(phase);
        signal += wantL * wantL + wantR * wantR;
        error += (c.left[n] - wantL) * (c.left[n] - wantL) + (c.right[n] - wantR) * (c.right[n] - wantR);
    }
    return 10.0 * std::log10(signal / error);
}

// The frequency at which a component at `hz` appears after sampling at 48 kHz.
double folded(double hz)
{
    // 30000 Hz lies above 24000 and folds to 18000; 15000 Hz stays as it is. Input is expected to
    // be non-negative, since fmod keeps the sign.
    const double f = std::fmod(hz, kOut);
    return f > kOut / 2 ? kOut - f : f;
}

} // namespace

struct SnrCase
{
    double inRate;
    double toneHz;
    double minSnrDb;
};

class SincResamplerSnr : public ::testing::TestWithParam<SnrCase>
{
};

TEST_P(SincResamplerSnr, MatchesTheAnalyticSine)
{
    const SnrCase c = GetParam();
    const double snr = snrAgainstSine(convertTone(c.inRate, c.toneHz), c.toneHz);
    // Puts the measured figure in the test report even when the test passes, so a shrinking margin
    // can be followed.
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GT(snr, c.minSnrDb) << c.toneHz << " Hz from " << c.inRate << " Hz";
}

// Thresholds sit a few dB under the measured figures; a cutoff, window or phase interpolation that is
// off falls well below them.
INSTANTIATE_TEST_SUITE_P(Tones, SincResamplerSnr,
                         ::testing::Values(SnrCase{44100, 1000, 96}, SnrCase{44100, 10000, 94},
                                           SnrCase{88200, 1000, 88}, SnrCase{88200, 10000, 89},
                                           SnrCase{96000, 1000, 91}, SnrCase{96000, 10000, 88},
                                           // Near the top of the passband: a cutoff set too low shows here.
                                           SnrCase{44100, 18000, 86}, SnrCase{96000, 18000, 92}),
                         [](const ::testing::TestParamInfo<SnrCase>& param)
                         {
                             return std::to_string(static_cast<int>(param.param.inRate)) + "Hz_" +
                                    std::to_string(static_cast<int>(param.param.toneHz)) + "Hz";
                         });

struct SpuriousCase
{
    double inRate;
    double toneHz;
    double spuriousHz; // where the image or alias lands in the output
    double maxDb;      // relative to the tone's amplitude
};

class SincResamplerSpurious : public ::testing::TestWithParam<SpuriousCase>
{
};

// Measures the component at the unwanted frequency by a least-squares fit on each channel,
// counting only frames past the lead-in.
TEST_P(SincResamplerSpurious, StaysBelowTheLimit)
{
    const SpuriousCase c = GetParam();
    const Converted conv = convertTone(c.inRate, c.toneHz);
    const double tone = folded(c.toneHz);
    std::vector<double> freqs = {c.spuriousHz};
    // The wanted tone is fitted along with the unwanted one, so that its energy does not leak into
    // the small figure being measured. For 15000 Hz both 18900 and 15000 are fitted. A 30000 Hz
    // tone folds onto 18000, the very frequency under test, and listing it twice would make the
    // equations singular.
    if (tone < kOut / 2 && tone != c.spuriousHz)
        freqs.push_back(tone);
    for (const std::vector<double>* channel : {&conv.left, &conv.right})
    {
        // Index 0 is the unwanted frequency, which was put into the list first.
        const double level = dB(amplitudesAt(*channel, conv.firstFull, freqs)[0] / kAmplitude);
        RecordProperty("level_db", std::to_string(level));
        EXPECT_LT(level, c.maxDb) << c.spuriousHz << " Hz from a " << c.toneHz << " Hz tone";
    }
}

// The last argument of each case is the highest level allowed, so a more negative number is the
// stricter demand.
INSTANTIATE_TEST_SUITE_P(
    ImagesAndAliases, SincResamplerSpurious,
    ::testing::Values(
        // 15 kHz at 44.1 kHz has its first image at 29.1 kHz, which lands at 18.9 kHz.
        SpuriousCase{44100, 15000, folded(44100 - 15000), -100},
        // 30 kHz at 96 kHz is above the output's Nyquist frequency: it must not alias to 18 kHz.
        SpuriousCase{96000, 30000, folded(30000), -88},
        // 27 kHz lies just above the transition band: a cutoff set too high lets it alias to 21 kHz.
        SpuriousCase{96000, 27000, folded(27000), -84}),
    [](const ::testing::TestParamInfo<SpuriousCase>& param)
    {
        return std::to_string(static_cast<int>(param.param.inRate)) + "Hz_" +
               std::to_string(static_cast<int>(param.param.toneHz)) + "Hz";
    });

// ---------------------------------------------------------------------------------------------------
// Arguments that would hang (a zero ratio), read outside the history (a negative one), overflow the
// frame arithmetic (huge or non-finite ratios) or the accumulators (channels) are refused.

struct BadCase
{
    // The same three arguments serve the test of accepted limits further down.
    double inRate;
    double outRate;
    int channels;
};

TEST(SincResamplerArguments, RefusesWhatItCannotConvert)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Besides zero, negative and non-finite rates, the cases sit just outside the limits: ratios
    // of 65 and 1/65, and 0, −1 and 17 channels. Equal rates do not excuse a wrong channel count,
    // although no filter would be needed.
    const BadCase cases[] = {
        {0, kOut, 2},      {-44100, kOut, 2}, {nan, kOut, 2},       {inf, kOut, 2},       {-inf, kOut, 2},
        {44100, 0, 2},     {44100, -kOut, 2}, {44100, nan, 2},      {44100, inf, 2},      {inf, inf, 2},
        {1e300, kOut, 2},  {1e-300, kOut, 2}, {kOut * 65, kOut, 2}, {kOut / 65, kOut, 2}, {44100, kOut, 0},
        {44100, kOut, -1}, {44100, kOut, 17}, {kOut, kOut, 0},      {kOut, kOut, 17},
    };
    // Large enough for 1024 frames of 17 channels, the widest case in the list.
    const std::vector<float> in(1024 * 17, 0.5f);
    for (const BadCase& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.inRate << " -> " << c.outRate << ", " << c.channels << " ch");
        std::string error;
        EXPECT_FALSE(SincResampler::validate(c.inRate, c.outRate, c.channels, &error));
        EXPECT_FALSE(error.empty());
        // The constructor takes unusable arguments without throwing and leaves an inert object:
        // process() appends nothing to the output, and reset() does not bring it to life.
        SincResampler r(c.inRate, c.outRate, c.channels);
        EXPECT_FALSE(r.isValid());
        std::vector<float> out;
        r.process(in.data(), 1024, out);
        r.reset();
        r.process(in.data(), 1024, out);
        EXPECT_TRUE(out.empty());
    }
}

TEST(SincResamplerArguments, AcceptsTheLimits)
{
    // Ratios of exactly 64 and 1/64 and both 1 and 16 channels are still accepted. From 1024 input
    // frames the first gives just 16 output frames and the second 63488.
    const BadCase cases[] = {{kOut * 64, kOut, 1}, {kOut / 64, kOut, 16}, {44100, kOut, 1}, {kOut, kOut, 16}};
    for (const BadCase& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.inRate << " Hz, " << c.channels << " ch");
        std::string error;
        EXPECT_TRUE(SincResampler::validate(c.inRate, c.outRate, c.channels, &error)) << error;
        SincResampler r(c.inRate, c.outRate, c.channels);
        EXPECT_TRUE(r.isValid());
        const std::vector<float> in = noise(1024, c.channels, 5);
        const std::vector<float> whole = run(r, in, 0);
        SincResampler bySingleFrames(c.inRate, c.outRate, c.channels);
        // One frame per call is the finest division, and at these ratios it covers many calls
        // without any output as well as calls that release 64 frames at once.
        EXPECT_TRUE(bitIdentical(run(bySingleFrames, in, 1), whole));
        if (!r.isPassthrough())
        {
            // The reference reads the phase table, which is empty for equal rates, so passthrough
            // is compared only between the two divisions.
            EXPECT_TRUE(bitIdentical(whole, referenceConvert(r, in)));
        }
    }
}
