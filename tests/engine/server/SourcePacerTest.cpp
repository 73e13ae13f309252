#include "engine/server/SourcePacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/CaseName.h"

namespace brovanelle
{
namespace
{

constexpr std::int64_t kMs = 1'000'000;

// A source that writes `block` frames at a time at `rate`, each block `late` nanoseconds after its
// nominal time (drawn per block), and nothing after `stopsAt`.
struct Source
{
    double rate;
    std::uint64_t block;
    std::int64_t jitterNs; // each block lands up to this much after its nominal time
    std::int64_t stopsAt;  // no block after this time
    std::uint32_t seed = 1;

    std::vector<std::int64_t> landings; // time each block landed

    void plan(std::int64_t until)
    {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::int64_t> late(0, jitterNs);
        const double period = static_cast<double>(block) * 1e9 / rate;
        for (std::uint64_t k = 0;; ++k)
        {
            const auto nominal = static_cast<std::int64_t>(static_cast<double>(k + 1) * period);
            if (nominal > std::min(until, stopsAt))
                break;
            landings.push_back(nominal + late(random));
        }
        // A late block never overtakes the next one.
        for (std::size_t k = 1; k < landings.size(); ++k)
            landings[k] = std::max(landings[k], landings[k - 1]);
    }

    std::uint64_t writtenAt(std::int64_t t) const
    {
        const auto landed = std::upper_bound(landings.begin(), landings.end(), t) - landings.begin();
        return static_cast<std::uint64_t>(landed) * block;
    }

    // When the count first reached `target`.
    std::int64_t reachedAt(std::uint64_t target) const { return landings[(target + block - 1) / block - 1]; }
};

struct Paced
{
    std::size_t checks = 0;
    std::size_t packets = 0;
    std::vector<double> lateMs; // from the moment a packet could be cut to the check that cut it
    std::int64_t shortestGap = INT64_MAX;
};

// Checks the source when the pacer says, and cuts packets of `packetFrames` source frames, for `seconds`.
Paced pace(Source source, std::uint64_t packetFrames, double seconds)
{
    const auto end = static_cast<std::int64_t>(seconds * 1e9);
    source.plan(end);
    SourcePacer pacer;
    pacer.reset(0, 0, source.rate);
    Paced paced;
    std::uint64_t target = packetFrames;
    std::int64_t last = 0;
    for (;;)
    {
        const std::int64_t at = pacer.dueAt(target);
        EXPECT_GT(at, last) << "a check that is due at once while nothing changed would spin";
        if (at <= last || at > end)
            break;
        paced.shortestGap = std::min(paced.shortestGap, at - last);
        last = at;
        const std::uint64_t written = source.writtenAt(at);
        pacer.observe(at, written);
        ++paced.checks;
        while (written >= target)
        {
            paced.lateMs.push_back(static_cast<double>(at - source.reachedAt(target)) / 1e6);
            ++paced.packets;
            target += packetFrames;
        }
    }
    return paced;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

struct SourceCase
{
    std::string name;
    Source source;
    std::uint64_t packetFrames; // source frames per 480-frame packet at 48 kHz
    double medianLateMs;        // at most
    double p99LateMs;           // at most
    double checksPerPacket;     // at most
};

void PrintTo(const SourceCase& c, std::ostream* out)
{
    *out << c.name;
}

class SourcePacerTest : public ::testing::TestWithParam<SourceCase>
{
};

// Every packet is cut soon after the block that completes it landed, with few checks that find nothing:
// a fixed 5 ms grid would be 2.5 ms late on average and check twice per packet.
TEST_P(SourcePacerTest, CutsEachPacketSoonAfterItsLastBlockWithFewChecks)
{
    const SourceCase& c = GetParam();
    const Paced paced = pace(c.source, c.packetFrames, 20.0);
    const double expectedPackets = 20.0 * c.source.rate / static_cast<double>(c.packetFrames);
    ASSERT_GT(static_cast<double>(paced.packets), 0.95 * expectedPackets);
    EXPECT_LE(percentile(paced.lateMs, 0.5), c.medianLateMs);
    EXPECT_LE(percentile(paced.lateMs, 0.99), c.p99LateMs);
    EXPECT_LE(static_cast<double>(paced.checks) / static_cast<double>(paced.packets), c.checksPerPacket);
    EXPECT_GE(paced.shortestGap, SourcePacer::kFirstRecheckNs);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourcePacerTest,
    ::testing::Values(
        // 1 ms blocks, on time or a little late, as the engine's benchmark writes them.
        SourceCase{"1 ms blocks at 48 kHz", {48000.0, 48, 0, INT64_MAX}, 480, 0.5, 1.0, 1.5},
        SourceCase{"1 ms blocks up to 0.3 ms late", {48000.0, 48, 300'000, INT64_MAX}, 480, 0.5, 1.0, 1.5},
        // A host's audio callbacks.
        SourceCase{"512-frame callbacks at 48 kHz", {48000.0, 512, 200'000, INT64_MAX}, 480, 0.5, 1.0, 1.5},
        SourceCase{
            "1024-frame callbacks at 44.1 kHz", {44100.0, 1024, 200'000, INT64_MAX}, 441, 0.5, 1.0, 1.0},
        SourceCase{"64-frame callbacks at 96 kHz", {96000.0, 64, 100'000, INT64_MAX}, 960, 0.5, 1.0, 1.5},
        // A capture that reads every 5 ms, up to a millisecond late.
        SourceCase{"5 ms reads up to 1 ms late", {48000.0, 240, 1'000'000, INT64_MAX}, 480, 0.8, 1.5, 1.5}),
    [](const auto& testInfo) { return test::caseName(testInfo.param.name); });

TEST(SourcePacer, ASourceThatStopsIsCheckedRarelyUntilItWritesAgain)
{
    // 512-frame callbacks for 2 s (187 of them), then nothing for 18 s.
    const Paced paced = pace({48000.0, 512, 200'000, 2 * 1000 * kMs}, 480, 20.0);
    EXPECT_EQ(paced.packets, 187u * 512 / 480);
    // After the last block: a few short pauses, checks every 5 ms for a second, then every 50 ms.
    EXPECT_LE(paced.checks, 2 * paced.packets + 10 + 1000 / 5 + 18 * 1000 / 50);
}

TEST(SourcePacer, ATargetAlreadyWrittenIsDueAtOnceAndANewOneOnlyAfterTheCheck)
{
    SourcePacer pacer;
    pacer.reset(0, 0, 48000.0);
    pacer.observe(20 * kMs, 960); // a steady flow: 960 frames in 20 ms
    EXPECT_EQ(pacer.dueAt(480), 20 * kMs);
    EXPECT_EQ(pacer.dueAt(960), 20 * kMs);
    // A steady flow's next 480 frames take 10 ms; the checks creep a little ahead of the flow.
    EXPECT_EQ(pacer.dueAt(1440), 30 * kMs + SourcePacer::kSlackNs - SourcePacer::kCreepNs);
    EXPECT_EQ(pacer.blockFrames(), 0u);
}

TEST(SourcePacer, LearnsTheBlockFromOneThatLandsBetweenTwoCloseChecks)
{
    SourcePacer pacer;
    pacer.reset(0, 0, 48000.0);
    pacer.observe(10 * kMs, 0);
    pacer.observe(10 * kMs + 200'000, 512); // 512 frames within 0.2 ms: one block of 512, at about 10.1 ms
    EXPECT_EQ(pacer.blockFrames(), 512u);
    // Its next block lands 512 frames (10.67 ms) later; the packet after 480 needs it.
    const auto period = static_cast<std::int64_t>(std::llround(512 * 1e9 / 48000.0));
    const std::int64_t late = 10 * kMs + 100'000 + period + SourcePacer::kSlackNs;
    EXPECT_EQ(pacer.dueAt(960), late);
    // Nothing by then: checked again after short, growing pauses.
    pacer.observe(late, 512);
    EXPECT_EQ(pacer.dueAt(960), late + SourcePacer::kFirstRecheckNs);
    pacer.observe(late + SourcePacer::kFirstRecheckNs, 512);
    EXPECT_EQ(pacer.dueAt(960), late + 3 * SourcePacer::kFirstRecheckNs);
}

} // namespace
} // namespace brovanelle
