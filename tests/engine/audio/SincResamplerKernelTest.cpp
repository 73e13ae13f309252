// Every kernel of the resampler gives the portable kernel's output bit for bit, whatever the rate, the
// channel count and the division of the input into calls. The fast kernels take other ways near the
// end of the history, for windows too far apart and for blocks that do not fill up; the calls of 1 and
// 7 frames and the rates on either side of 48 kHz reach them.

#include "engine/audio/SincResampler.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using brovanelle::Simd;
using brovanelle::SincResampler;

namespace
{

constexpr double kOut = 48000.0;

// Interleaved samples, so the vector holds frames × channels values.
std::vector<float> noise(std::size_t frames, int channels, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(frames * static_cast<std::size_t>(channels));
    for (float& s : v)
        s = dist(rng);
    return v;
}

// Each call builds a new resampler, so no history carries over from an earlier conversion. The
// chunk must not be 0, or the loop would not advance; the last call takes what is left, such as
// 952 of 3000 frames in calls of 1024.
std::vector<float> convert(double inRate, int channels, Simd simd, const std::vector<float>& input,
                           std::size_t chunk)
{
    SincResampler r(inRate, kOut, channels, simd);
    // If the resampler fell back to another set, the comparison would say nothing about the kernel
    // under test.
    EXPECT_EQ(r.getSimd(), simd);
    const std::size_t ch = static_cast<std::size_t>(channels);
    const std::size_t frames = input.size() / ch;
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; i += chunk)
        r.process(input.data() + i * ch, std::min(chunk, frames - i), out);
    return out;
}

struct KernelCase
{
    Simd simd;
    double inRate;
    int channels;
};

void PrintTo(const KernelCase& c, std::ostream* os)
{
    *os << brovanelle::simdName(c.simd) << ", " << c.inRate << " Hz, " << c.channels << " ch";
}

class SincResamplerKernel : public ::testing::TestWithParam<KernelCase>
{
};

} // namespace

// The portable kernel converts the whole input in one call, and that single result is the
// yardstick for the tested kernel under each division into calls.
TEST_P(SincResamplerKernel, GivesThePortableOutputBitForBit)
{
    const KernelCase c = GetParam();
    if (!brovanelle::simdSupported(c.simd))
        GTEST_SKIP() << "this processor has no " << brovanelle::simdName(c.simd);
    const std::vector<float> in = noise(3000, c.channels, 5);
    const std::vector<float> expected = convert(c.inRate, c.channels, Simd::portable, in, in.size());
    // Two empty outputs would compare equal and prove nothing.
    ASSERT_GT(expected.size(), 0u);
    for (const std::size_t chunk : {std::size_t(3000), std::size_t(1024), std::size_t(7), std::size_t(1)})
    {
        const std::vector<float> out = convert(c.inRate, c.channels, c.simd, in, chunk);
        ASSERT_EQ(out.size(), expected.size()) << "calls of " << chunk;
        // Comparing bytes also tells 0.0 from -0.0, which a float comparison treats as equal.
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0)
            << "calls of " << chunk;
    }
}

// The portable kernel is left out because it is the yardstick. Two sets, six rates and nine
// channel counts give 108 cases.
std::vector<KernelCase> kernelCases()
{
    std::vector<KernelCase> cases;
    for (const Simd simd : {Simd::sse2, Simd::avx2})
        for (const double inRate : {44100.0, 22050.0, 47999.5, 48000.5, 96000.0, 8000.0})
            for (const int channels : {1, 2, 3, 4, 6, 8, 10, 12, 16})
                cases.push_back({simd, inRate, channels});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(KernelsRatesAndChannels, SincResamplerKernel, ::testing::ValuesIn(kernelCases()),
                         [](const ::testing::TestParamInfo<KernelCase>& param)
                         {
                             // %g keeps six significant digits, so 47999.5 and 48000.5 yield
                             // different names; GoogleTest needs them unique within a suite.
                             char name[64];
                             std::snprintf(name, sizeof name, "%s %gHz %dch",
                                           brovanelle::simdName(param.param.simd), param.param.inRate,
                                           param.param.channels);
                             return brovanelle::test::caseName(name);
                         });

// A constructor call without a set takes the best one. Asking for a set the processor lacks yields
// that same best set, and getSimd() reports the one in use, not the one requested.
TEST(SincResamplerKernel, TheBestSetIsTakenAndAMissingOneFallsBackToIt)
{
    const Simd best = brovanelle::bestSimd();
    EXPECT_TRUE(brovanelle::simdSupported(best));
    EXPECT_TRUE(brovanelle::simdSupported(Simd::portable));
#if defined(__x86_64__)
    EXPECT_TRUE(brovanelle::simdSupported(Simd::sse2)) << "every x86-64 processor has SSE2";
#endif
    EXPECT_EQ(SincResampler(44100.0, kOut, 2).getSimd(), best);
    for (const Simd simd : {Simd::portable, Simd::sse2, Simd::avx2})
    {
        const SincResampler r(44100.0, kOut, 2, simd);
        EXPECT_EQ(r.getSimd(), brovanelle::simdSupported(simd) ? simd : best) << brovanelle::simdName(simd);
    }
}
