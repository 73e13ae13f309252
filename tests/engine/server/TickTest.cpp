// The tick following the source, and when the next tick is due, on the in-memory transport: the test is
// the network thread and calls the tick itself.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/audio/SincResampler.h"
#include "engine/server/Connection.h"
#include "engine/server/StreamServer.h"
#include "engine/wire/WireFormat.h"
#include "tests/support/MemoryEngine.h"

namespace brovanelle::test
{
namespace
{

// The setters are checked without a tick in between: they store the rate and the flag in the
// engine's atomics at once, and acting on them is left to the tick.
TEST_F(MemoryEngineTest, SourceRateAndOfflineFlagReachTheEngine)
{
    makeEngine(config());
    StreamServer server(engine);
    server.setSourceRate(44100.0);
    server.setNonRealtime(true);
    EXPECT_EQ(engine->requestedSourceRate.load(), 44100.0);
    EXPECT_TRUE(engine->nonRealtime.load());
}

// One request to the source rate and what the following tick should make of it. The name doubles
// as the gtest parameter name, so it has to be unique and made of letters, digits or underscores.
struct RateCase
{
    const char* name;
    double requested;
    bool newEpoch;
    // It is null in the cases without a new epoch. A std::string must not be built from null, so
    // the test has to return before it reaches the log comparison in those cases.
    const char* logLine; // when a new epoch begins
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of its type.
// It makes a failure show the case's name instead of the raw bytes of the struct.
void PrintTo(const RateCase& c, std::ostream* out)
{
    *out << c.name;
}

// The fixture base already is a gtest Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class SourceRateTest : public MemoryEngineTest, public ::testing::WithParamInterface<RateCase>
{
};

// The request and its effect are two steps: setSourceRate leaves the rate for the engine, and the
// tick compares it with the rate in use and rebuilds. Checking the resampler before the tick would
// show no change in any case.
TEST_P(SourceRateTest, OnlyAUsableNewRateRebuildsTheResamplerAndStartsAnEpoch)
{
    const RateCase c = GetParam();
    makeEngine(config());
    StreamServer server(engine);
    // Kept for its address alone. Once the tick has replaced the resampler, this pointer must not
    // be dereferenced.
    const SincResampler* before = engine->resampler.get();

    server.setSourceRate(c.requested);
    engine->tick();

    const std::uint32_t epoch = engine->epoch;
    const SincResampler* after = engine->resampler.get();
    if (!c.newEpoch)
    {
        // The engine counts from epoch 1, while the status still reads 0: a tick that changes
        // nothing does not publish an epoch there.
        EXPECT_EQ(epoch, 1u);
        EXPECT_EQ(after, before);
        EXPECT_TRUE(engine->logs.empty());
        EXPECT_EQ(server.status().epoch, 0u);
        return;
    }
    EXPECT_EQ(epoch, 2u);
    EXPECT_NE(after, before);
    EXPECT_EQ(server.status().epoch, 2u);
    // The whole log is compared, so both the order (the rate first, then the epoch it causes) and
    // the absence of further lines are part of the expectation.
    const std::vector<std::string> expected = {c.logLine, "stream epoch 2"};
    EXPECT_EQ(engine->logs, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SourceRateTest,
    ::testing::Values(RateCase{"TheRateInUse", 48000.0, false, nullptr},
                      RateCase{"Zero", 0.0, false, nullptr}, RateCase{"Negative", -44100.0, false, nullptr},
                      RateCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), false, nullptr},
                      RateCase{"Converted", 44100.0, true, "source rate 44100 Hz \xE2\x86\x92 48000 Hz"},
                      RateCase{"Truncated", 88200.75, true, "source rate 88200 Hz \xE2\x86\x92 48000 Hz"},
                      RateCase{"WithinAMicrohertz", 48000.0000005, true,
                               "source rate 48000 Hz (no conversion)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A refused rate is still taken as the current request: it starts epoch 2 and leaves an invalid
// resampler in place, so code that uses the resampler has to allow for that state until a usable
// rate arrives.
TEST_F(MemoryEngineTest, ARateTheResamplerRefusesIsLoggedAndReportedUntilAUsableOneComes)
{
    makeEngine(config());
    StreamServer server(engine);

    // 48000 * 65 is 3,120,000 Hz, a ratio of 65 and so just beyond the upper bound of 64.
    server.setSourceRate(48000.0 * 65);
    engine->tick();
    const std::string refusal =
        "source rate 3120000 Hz refused: sample rate ratio must be between 1/64 and 64";
    EXPECT_EQ(engine->logs, (std::vector<std::string>{refusal, "stream epoch 2"}));
    EXPECT_EQ(server.status().error, refusal);
    EXPECT_FALSE(engine->resampler->isValid());

    server.setSourceRate(44100.0);
    engine->tick();
    const auto logs = engine->logs;
    // Two lines come from the refusal and two from the accepted rate, its log line and its epoch.
    // The assertion stops the test before logs[2] could be read out of range.
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[2], "source rate 44100 Hz \xE2\x86\x92 48000 Hz");
    EXPECT_TRUE(server.status().error.empty());
}

// What the FIFO claims about its format and what the engine makes of it. The two layout ids differ
// when the claimed id does not fit the channel count; the count then decides.
struct LayoutCase
{
    const char* name;
    std::uint64_t fifoChannels;
    std::uint8_t fifoLayout;
    std::uint8_t layout; // taken over
    const char* logLine;
    // Gain of each source channel in the left output, in channel order, with the right output's
    // below. Both stay empty for mono, where the test does not compare gains.
    std::vector<float> left;
    std::vector<float> right;
};

void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

class LayoutTakeoverTest : public MemoryEngineTest, public ::testing::WithParamInterface<LayoutCase>
{
};

// Its square is 0.5, so a channel folded down with this gain contributes half its power to a side.
// The gains are compared exactly, so the constant must be the very float the engine uses, not a
// rounded one.
constexpr float kHalf = 0.70710677f; // the float nearest to 1/sqrt(2)

// An engine made after the FIFO's format changed takes the layout over at its first tick, before any phone
// listens: fold-down weights, a resampler for the new count, the status and a new epoch.
TEST_P(LayoutTakeoverTest, FirstTickTakesTheFifoLayoutOver)
{
    const LayoutCase c = GetParam();
    fifo.setFormat(c.fifoChannels, c.fifoLayout);
    makeEngine(config());
    StreamServer server(engine);
    engine->tick();
    // A later rate change keeps the new channel count.
    engine->requestedSourceRate.store(44100.0);
    // This second tick rebuilds the resampler for the new rate. Were the channel count taken from
    // a default instead of the layout, the resampler check below would fail here although the
    // first tick had been right.
    engine->tick();

    EXPECT_EQ(engine->layoutId, c.layout);
    EXPECT_EQ(engine->channels, c.fifoChannels);
    EXPECT_EQ(engine->epoch, 3u); // the layout's epoch, then the rate's
    EXPECT_EQ(engine->resampler->getChannels(), int(c.fifoChannels));
    // Fold-down applies from three channels up; mono and stereo have no weights to check.
    if (c.fifoChannels > 2)
    {
        // The first fifoChannels gains are copied into a vector so that one comparison covers them
        // all and a failure prints both lists.
        EXPECT_EQ(std::vector<float>(engine->leftGains, engine->leftGains + c.fifoChannels), c.left);
        EXPECT_EQ(std::vector<float>(engine->rightGains, engine->rightGains + c.fifoChannels), c.right);
    }

    const StreamServer::Status status = server.status();
    EXPECT_EQ(status.layoutName, nameOfLayout(c.layout));
    EXPECT_EQ(status.channels, c.fifoChannels);
    // The rate change adds lines of its own after these, so the size is a lower bound and just the
    // first two lines, those of the layout, are compared.
    ASSERT_GE(engine->logs.size(), 2u);
    EXPECT_EQ(engine->logs[0], c.logLine);
    EXPECT_EQ(engine->logs[1], "stream epoch 2");
}

// In the surround cases the third channel goes to both sides at the reduced gain, the fourth to
// neither, and later channels alternate between left and right. Three channels under the 5.1 id,
// which needs six, become the unknown layout: the first two pass straight to left and right and
// the third is silent. A single channel under the stereo id is taken as mono.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTakeoverTest,
    ::testing::Values(
        LayoutCase{"Surround51",
                   6,
                   LayoutId::surround51,
                   LayoutId::surround51,
                   "channel layout 5.1 (6 ch)",
                   {1, 0, kHalf, 0, kHalf, 0},
                   {0, 1, kHalf, 0, 0, kHalf}},
        LayoutCase{"Surround712",
                   10,
                   LayoutId::surround712,
                   LayoutId::surround712,
                   "channel layout 7.1.2 (10 ch)",
                   {1, 0, kHalf, 0, kHalf, 0, kHalf, 0, kHalf, 0},
                   {0, 1, kHalf, 0, 0, kHalf, 0, kHalf, 0, kHalf}},
        LayoutCase{"Surround714",
                   12,
                   LayoutId::surround714,
                   LayoutId::surround714,
                   "channel layout 7.1.4 (12 ch)",
                   {1, 0, kHalf, 0, kHalf, 0, kHalf, 0, kHalf, 0, kHalf, 0},
                   {0, 1, kHalf, 0, 0, kHalf, 0, kHalf, 0, kHalf, 0, kHalf}},
        LayoutCase{"CountNotOfTheLayout",
                   3,
                   LayoutId::surround51,
                   LayoutId::unknown,
                   "channel layout Unknown (3 ch)",
                   {1, 0, 0},
                   {0, 1, 0}},
        LayoutCase{
            "MonoUnderAStereoId", 1, LayoutId::stereo, LayoutId::mono, "channel layout Mono (1 ch)", {}, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- When the next tick is due ----

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kPast = 1000; // a limit is due a microsecond past its time

// One engine state and the time its next tick is due. The arrange member is a plain function
// pointer, so the lambdas in the table cannot capture anything; the engine and the time reach them
// as arguments.
struct DueCase
{
    const char* name;
    // Sets the engine up at `at`, the time of its last tick; returns when the next one is due.
    std::int64_t (*arrange)(StreamServer::Impl& engine, std::int64_t at);
};

void PrintTo(const DueCase& c, std::ostream* out)
{
    *out << c.name;
}

// Adds a connection whose limits all start running at the given time. A case then moves one
// timestamp back, so that a single limit is close and the others stay far off.
Connection& addConnection(StreamServer::Impl& engine, std::int32_t state, std::int64_t at)
{
    auto connection = std::make_unique<Connection>();
    connection->id = engine.nextConnectionId++;
    connection->state = state;
    connection->createdAt = connection->lastActivity = connection->lastPingAt = at;
    // Taken before the move below, which empties the unique_ptr. The object itself stays where it
    // is on the heap, so the returned reference holds until the record is erased.
    Connection& added = *connection;
    engine.connections.emplace(added.id, std::move(connection));
    return added;
}

class NextTickTest : public MemoryEngineTest, public ::testing::WithParamInterface<DueCase>
{
};

// Each limit is applied at its time, not on a grid; nobody listening, the FIFO is emptied long before it
// fills; a PING or the status refresh waits up to a packet's length for a tick that is due anyway.
TEST_P(NextTickTest, IsTheEarliestTimeSomethingFallsDue)
{
    makeEngine(config());
    const std::int64_t at = clock.nanoseconds();
    // Due times count from these two, so both are set to the same moment as the case's own times.
    // Otherwise the expected sums would depend on what makeEngine left behind.
    engine->lastTickAt = at;
    engine->lastRebuildAt = at;
    const std::int64_t expected = GetParam().arrange(*engine, at);
    EXPECT_EQ(engine->nextTickAt(), expected);
    engine->connections.clear(); // records without a session
}

INSTANTIATE_TEST_SUITE_P(States, NextTickTest,
                         ::testing::Values(
                             DueCase{"NobodyAt48kHzEmptiesTheFifoEvery250ms",
                                     [](StreamServer::Impl&, std::int64_t at) { return at + 250 * kMs; }},
                             DueCase{"NobodyAt768kHzEmptiesTheFifoWhenAQuarterHasFilled",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         // Both rates are set, so no rate change is pending and
                                         // the FIFO's fill time decides. 31.25 ms at 768 kHz is
                                         // 24,000 frames; at 48 kHz the same amount would take 500
                                         // ms, so there the 250 ms bound comes first.
                                         e.requestedSourceRate.store(768000.0);
                                         e.currentSourceRate = 768000.0;
                                         return at + 31'250'000;
                                     }},
                             DueCase{"ANewSourceRateAtOnce",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         // The current rate stays as it was, which leaves a change
                                         // pending. Even that waits for the shortest gap after the
                                         // last tick instead of being due at the last tick's own
                                         // time.
                                         e.requestedSourceRate.store(44100.0);
                                         return at + StreamServer::Impl::kShortestTickGapNs;
                                     }},
                             DueCase{"ThePairingWindowsEnd",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         e.pairingOpen = true;
                                         e.pairingDeadline.store(at + 40 * kMs);
                                         // The deadline is an absolute time and falls due one
                                         // nanosecond past it, unlike the limits below, which add
                                         // kPast.
                                         return at + 40 * kMs + 1;
                                     }},
                             DueCase{"TheHandshakeLimit",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         // The limit is 10 s and 9.99 s have passed, which leaves
                                         // 10 ms. The last activity is just as old, far beyond the
                                         // 3 s receiver limit, so the result also shows that this
                                         // limit does not count before authentication.
                                         addConnection(e, ConnectionState::awaitingAuth, at - 9990 * kMs);
                                         return at + 10 * kMs + kPast;
                                     }},
                             DueCase{"TheApprovalLimit",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::awaitingApproval, at).approvalAt =
                                             at - 119950 * kMs;
                                         // Of the 120 s for approval, 119.95 s are used up. The
                                         // time runs from approvalAt, not from createdAt, which is
                                         // still fresh here.
                                         return at + 50 * kMs + kPast;
                                     }},
                             DueCase{"TheStaleLimitOfTheOldestUnsentBuffer",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         Connection& c = addConnection(e, ConnectionState::authenticated, at);
                                         // The oldest buffer goes in first. With a limit of 500 ms
                                         // it has 50 ms left, while the second would have 490 ms,
                                         // so the front of the backlog sets the time.
                                         c.backlog.push_back({at - 450 * kMs, 480});
                                         c.backlog.push_back({at - 10 * kMs, 480});
                                         return at + 50 * kMs + kPast;
                                     }},
                             DueCase{"TheReceiverLimit",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         // 2.98 s of the 3 s without activity have passed, leaving
                                         // 20 ms. The last PING is fresh, so the next one is due
                                         // much later and does not interfere.
                                         addConnection(e, ConnectionState::authenticated, at).lastActivity =
                                             at - 2980 * kMs;
                                         return at + 20 * kMs + kPast;
                                     }},
                             DueCase{"APingOnItsOwn",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         // PINGs are a second apart: 960 ms after the last one, 40
                                         // ms remain. With no other tick due soon, the PING gets
                                         // one of its own.
                                         addConnection(e, ConnectionState::authenticated, at).lastPingAt =
                                             at - 960 * kMs;
                                         return at + 40 * kMs + kPast;
                                     }},
                             // A packet's length (10 ms) later: it rides along.
                             DueCase{"APingWaitsForATickDueWithin11ms",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::authenticated, at).lastPingAt =
                                             at - 960 * kMs;
                                         e.pairingOpen = true;
                                         // The PING alone would be due at 40 ms; the pairing
                                         // window ends 10 ms after that, so one tick serves both
                                         // and the later time wins.
                                         e.pairingDeadline.store(at + 50 * kMs);
                                         return at + 50 * kMs + 1;
                                     }},
                             DueCase{"APingDoesNotWaitForATickDueLater",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::authenticated, at).lastPingAt =
                                             at - 960 * kMs;
                                         e.pairingOpen = true;
                                         // Now the other tick is 12 ms behind the PING, longer
                                         // than a PING may wait, so the earlier time stands.
                                         // Together with the case above this brackets the allowed
                                         // delay.
                                         e.pairingDeadline.store(at + 52 * kMs);
                                         return at + 40 * kMs + kPast;
                                     }},
                             DueCase{"TheNextPacketOfAListeningPhone",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::authenticated, at).listening =
                                             true;
                                         // Starts the stream, and with it the pacer, at the
                                         // current clock time. The pacer has not observed any flow
                                         // yet, so its first check carries the slack but no creep.
                                         e.resetStream();
                                         // 480 frames at 48 kHz after the stream began, and the pacer's
                                         // slack.
                                         return at + 10 * kMs + SourcePacer::kSlackNs;
                                     }}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// While nobody listens the loop wakes a few times a second; while a phone listens, about once a packet.
TEST_F(MemoryEngineTest, TheLoopTicksRarelyWhileNobodyListensAndAboutOnceAPacketWhileAPhoneDoes)
{
    startEngine();
    std::size_t before = engine->ticks;
    play(2000);
    // One tick per 250 ms makes 8 in 2 s; the extra one allows for where the interval happens to
    // start.
    EXPECT_LE(engine->ticks - before, 2000u / 250 + 1);

    SimulatedPhone phone("listener");
    ASSERT_TRUE(pairByQr(phone));
    ASSERT_TRUE(phone.listen(0));
    // Read again here so that the ticks spent on pairing and on starting to listen are left out of
    // the count; the packets already received are noted for the same reason.
    before = engine->ticks;
    const std::size_t packets = phone.audio.size();
    play(2000);
    phone.drain();
    EXPECT_GE(phone.audio.size() - packets, 195u); // 200 packets of 10 ms, less what is on its way
    // The source writes 5 ms blocks: a check for each packet and at most one for the block between;
    // the PINGs and the status refresh ride along. A fixed 5 ms tick would make 400.
    EXPECT_LE(engine->ticks - before, 2u * 200 + 10);
}

} // namespace
} // namespace brovanelle::test
