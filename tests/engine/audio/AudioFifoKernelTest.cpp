// The FIFO's write on every instruction set: the ring receives the same bytes and the meter the same
// peaks as with the portable kernel, for every channel count, for blocks that fill the vector registers
// or leave a tail, and across the end of the ring. The peaks follow the meter's rules: a NaN never
// counts, an infinity does.

#include "engine/audio/AudioFifo.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using brovanelle::AudioFifo;
using brovanelle::Simd;

namespace
{

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Planar channels of noise with non-finite values, denormals and signed zeros mixed in.
struct Block
{
    Block(std::size_t channels, std::size_t frames, unsigned seed)
        : samples(channels, std::vector<float>(frames))
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        const float specials[] = {kNaN,
                                  kInfinity,
                                  -kInfinity,
                                  -0.0f,
                                  std::numeric_limits<float>::denorm_min(),
                                  std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max()};
        for (auto& channel : samples)
            for (float& s : channel)
                s = rng() % 11 == 0 ? specials[rng() % std::size(specials)] : value(rng);
        for (auto& channel : samples)
            pointers.push_back(channel.data());
    }
    std::vector<std::vector<float>> samples;
    std::vector<const float*> pointers;
};

struct Written
{
    bool stored = false;
    AudioFifo::MeterPeaks peaks;
    std::vector<float> slots; // of the block's frames and two frames either side, from start − 2 on
};

constexpr std::uint64_t kAround = 2;

float* frameAt(AudioFifo& fifo, std::uint64_t start, std::uint64_t offset)
{
    return fifo.frame(start + AudioFifo::kCapacity - kAround + offset);
}

// Writes the block at ring position `start`, every slot around it holding a marker beforehand.
Written writeAt(AudioFifo& fifo, const Block& block, std::uint64_t channels, std::uint64_t start)
{
    const std::uint64_t frames = block.samples.empty() ? 0 : block.samples[0].size();
    for (std::uint64_t k = 0; k < frames + 2 * kAround; ++k)
        std::fill(frameAt(fifo, start, k), frameAt(fifo, start, k) + AudioFifo::kSlots, -7.0f);
    fifo.writeIndex.store(start);
    fifo.readIndex.store(start);
    Written w;
    w.stored = fifo.write(block.pointers.data(), channels, frames, &w.peaks);
    for (std::uint64_t k = 0; k < frames + 2 * kAround; ++k)
        w.slots.insert(w.slots.end(), frameAt(fifo, start, k), frameAt(fifo, start, k) + AudioFifo::kSlots);
    return w;
}

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct KernelCase
{
    Simd simd;
    std::uint64_t channels;
};

void PrintTo(const KernelCase& c, std::ostream* os)
{
    *os << brovanelle::simdName(c.simd) << ", " << c.channels << " channels";
}

class AudioFifoKernel : public ::testing::TestWithParam<KernelCase>
{
};

} // namespace

TEST_P(AudioFifoKernel, StoresAndMetersLikeThePortableKernel)
{
    const KernelCase c = GetParam();
    if (!brovanelle::simdSupported(c.simd))
        GTEST_SKIP() << "this processor has no " << brovanelle::simdName(c.simd);
    auto portable = std::make_unique<AudioFifo>(Simd::portable);
    auto fast = std::make_unique<AudioFifo>(c.simd);
    // Frame counts around the register widths; starts that split the block at the end of the ring.
    for (const std::size_t frames : {1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 100})
        for (const std::uint64_t start : {std::uint64_t(0), std::uint64_t(5), AudioFifo::kCapacity - 6})
        {
            SCOPED_TRACE(::testing::Message() << frames << " frames from " << start);
            const Block block(c.channels, frames, static_cast<unsigned>(frames * 31 + start));
            const Written expected = writeAt(*portable, block, c.channels, start);
            const Written got = writeAt(*fast, block, c.channels, start);
            ASSERT_TRUE(expected.stored);
            ASSERT_TRUE(got.stored);
            EXPECT_TRUE(sameBits(got.peaks.left, expected.peaks.left));
            EXPECT_TRUE(sameBits(got.peaks.right, expected.peaks.right));
            ASSERT_EQ(std::memcmp(got.slots.data(), expected.slots.data(), got.slots.size() * sizeof(float)),
                      0);
        }
}

std::vector<KernelCase> kernelCases()
{
    std::vector<KernelCase> cases;
    for (const Simd simd : {Simd::sse2, Simd::avx2})
        for (std::uint64_t channels = 1; channels <= 12; ++channels)
            cases.push_back({simd, channels});
    cases.push_back({Simd::avx2, 16}); // the channels beyond the twelfth are ignored
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SetsAndChannels, AudioFifoKernel, ::testing::ValuesIn(kernelCases()),
                         [](const ::testing::TestParamInfo<KernelCase>& param)
                         {
                             return brovanelle::test::caseName(
                                 std::string(brovanelle::simdName(param.param.simd)) + " " +
                                 std::to_string(param.param.channels) + "ch");
                         });

// What the portable kernel stores and meters, checked against the rules themselves.
TEST(AudioFifoKernel, ThePortableKernelFollowsTheRules)
{
    const Block block(3, 37, 8);
    const std::uint64_t start = AudioFifo::kCapacity - 10;
    auto fifo = std::make_unique<AudioFifo>(Simd::portable);
    const Written w = writeAt(*fifo, block, 3, start);
    ASSERT_TRUE(w.stored);
    float peaks[2] = {0.0f, 0.0f};
    for (std::size_t k = 0; k < 37 + 2 * kAround; ++k)
    {
        const float* slots = w.slots.data() + k * AudioFifo::kSlots;
        const bool inBlock = k >= kAround && k < 37 + kAround;
        for (std::size_t c = 0; c < AudioFifo::kSlots; ++c)
        {
            const float x = inBlock && c < 3 ? block.samples[c][k - kAround] : -7.0f;
            const float want = std::isfinite(x) ? x : 0.0f;
            ASSERT_TRUE(sameBits(slots[c], want)) << "frame " << k << " slot " << c;
        }
        for (std::size_t c = 0; inBlock && c < 2; ++c)
            if (std::fabs(block.samples[c][k - kAround]) > peaks[c])
                peaks[c] = std::fabs(block.samples[c][k - kAround]);
    }
    EXPECT_EQ(w.peaks.left, peaks[0]);
    EXPECT_EQ(w.peaks.right, peaks[1]);
}

// A channel of the given runs of one value.
std::vector<float> runs(std::initializer_list<std::pair<float, std::size_t>> parts)
{
    std::vector<float> channel;
    for (const auto& [value, count] : parts)
        channel.insert(channel.end(), count, value);
    return channel;
}

struct PeakCase
{
    const char* what;
    std::vector<std::vector<float>> channels;
    float left;
    float right;
};

TEST(AudioFifoKernel, PeaksIgnoreNaNAndCountInfinity)
{
    const PeakCase cases[] = {
        {"NaN beside smaller values", {{0.5f, kNaN, -0.75f}, {kNaN, 0.25f, kNaN}}, 0.75f, 0.25f},
        {"infinity either way", {{-kInfinity, 1.0f, 0.0f}, {0.5f, kInfinity, 0.0f}}, kInfinity, kInfinity},
        {"only NaN and zeros", {{kNaN, -0.0f, kNaN}, {0.0f, kNaN, -0.0f}}, 0.0f, 0.0f},
        {"one channel", {{0.0f, -0.125f, 0.0f}}, 0.125f, 0.0f},
        {"the third channel is not metered",
         {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {9.0f, 9.0f, 9.0f}},
         0.0f,
         0.0f},
        // In every lane a NaN follows the peak and smaller values follow the NaN.
        {"a NaN after the peak",
         {runs({{0.9f, 8}, {kNaN, 8}, {0.1f, 5}}), runs({{-0.5f, 8}, {kNaN, 13}})},
         0.9f,
         0.5f},
    };
    // Long enough for every vector width, with the marked values in the tail as well as the body; a
    // channel shorter than that repeats.
    constexpr std::size_t kFrames = 21;
    for (const Simd simd : {Simd::portable, Simd::sse2, Simd::avx2})
    {
        if (!brovanelle::simdSupported(simd))
            continue;
        for (const PeakCase& c : cases)
        {
            SCOPED_TRACE(::testing::Message() << brovanelle::simdName(simd) << ": " << c.what);
            std::vector<std::vector<float>> channels;
            std::vector<const float*> pointers;
            for (const auto& pattern : c.channels)
            {
                std::vector<float> channel(kFrames);
                for (std::size_t i = 0; i < kFrames; ++i)
                    channel[i] = pattern[i % pattern.size()];
                channels.push_back(std::move(channel));
            }
            for (const auto& channel : channels)
                pointers.push_back(channel.data());

            auto fifo = std::make_unique<AudioFifo>(simd);
            AudioFifo::MeterPeaks stored;
            ASSERT_TRUE(fifo->write(pointers.data(), pointers.size(), kFrames, &stored));
            EXPECT_EQ(stored.left, c.left);
            EXPECT_EQ(stored.right, c.right);

            const AudioFifo::MeterPeaks scanned = fifo->peaksOf(pointers.data(), pointers.size(), kFrames);
            EXPECT_EQ(scanned.left, c.left);
            EXPECT_EQ(scanned.right, c.right);

            // A block that does not fit is dropped, and metered all the same.
            fifo->writeIndex.store(AudioFifo::kCapacity);
            fifo->readIndex.store(0);
            AudioFifo::MeterPeaks dropped;
            EXPECT_FALSE(fifo->write(pointers.data(), pointers.size(), kFrames, &dropped));
            EXPECT_EQ(dropped.left, c.left);
            EXPECT_EQ(dropped.right, c.right);
        }
    }
}
