#include "engine/server/StreamServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <thread>

#include "engine/audio/AudioFifo.h"
#include "engine/audio/SincResampler.h"
#include "engine/server/Connection.h"
#include "engine/server/SteadyClock.h"
#include "engine/server/StreamServerImpl.h"
#include "engine/wire/WireFormat.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ObservedSocketServer.h"
#include "tests/support/TempDir.h"

namespace brovanelle
{
namespace
{

using namespace std::chrono_literals;
using test::LoopbackClient;
using test::ObservedSocketServer;
using test::PortHolder;
using Observations = ObservedSocketServer::Observations;

TEST(StreamPortTest, IsFnv1aOfTheNameFoldedIntoFifteenThousandPortsFrom50000)
{
    struct Case
    {
        const char* name;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"", 51261}, // the hash is the offset basis itself
        {"a", 62220},
        {"Studio Mix", 56629},
    };
    for (const Case& c : cases)
        EXPECT_EQ(makeStreamPort(c.name), c.port) << '"' << c.name << '"';

    // Bytes are taken unsigned: a name with bytes above 0x7f stays in range.
    const std::uint16_t high = makeStreamPort("\xc3\xa9t\xc3\xa9");
    EXPECT_GE(high, 50000);
    EXPECT_LT(high, 65000);
}

TEST(StateNameTest, NamesEveryStateAndNothingElse)
{
    const std::pair<int, const char*> cases[] = {{0, "idle"},      {1, "listening"}, {2, "connected"},
                                                 {3, "streaming"}, {4, "failed"},    {5, "?"},
                                                 {-1, "?"}};
    for (const auto& c : cases)
        EXPECT_STREQ(stateName(c.first), c.second) << c.first;
}

TEST(ServerStateTest, IsDerivedFromTheFailureThePhonesAndTheListener)
{
    struct Case
    {
        bool failed, phoneListening, phoneAuthenticated, listenerOpen;
        std::int32_t state;
    };
    const Case cases[] = {
        {false, false, false, false, ServerState::idle},
        {false, false, false, true, ServerState::listening},
        {false, false, true, true, ServerState::connected},
        {false, true, true, true, ServerState::streaming},
        {false, true, true, false, ServerState::streaming},
        {false, false, true, false, ServerState::connected},
        {true, true, true, true, ServerState::failed},
        {true, false, false, false, ServerState::failed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deriveServerState(c.failed, c.phoneListening, c.phoneAuthenticated, c.listenerOpen),
                  c.state)
            << c.failed << c.phoneListening << c.phoneAuthenticated << c.listenerOpen;
}

class StreamServerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1), 0); }

    StreamServer::Config config(const std::string& name = "Test Mix", std::uint16_t port = 0)
    {
        StreamServer::Config c;
        c.name = name;
        c.port = port;
        c.advertise = false; // tests never multicast on the machine's own interfaces
        c.storePath = dir.file("pairing");
        return c;
    }

    // A display name whose stream port nothing on this machine holds right now.
    static std::string nameWithFreePort()
    {
        for (int i = 0;; ++i)
        {
            const std::string name = "Mix " + std::to_string(::getpid()) + "-" + std::to_string(i);
            PortHolder probe(makeStreamPort(name));
            if (probe.holds())
                return name;
        }
    }

    test::TempDir dir;
    AudioFifo fifo;
};

TEST_F(StreamServerTest, StatusRightAfterConstruction)
{
    StreamServer server(&fifo, config());
    const StreamServer::Status status = server.status();
    EXPECT_EQ(status.state, ServerState::idle);
    EXPECT_EQ(status.port, 0);
    EXPECT_TRUE(status.advertised);
    EXPECT_EQ(status.epoch, 0u);
    EXPECT_EQ(status.packetsSent, 0u);
    EXPECT_EQ(status.packetsDropped, 0u);
    EXPECT_EQ(status.fifoDroppedFrames, 0u);
    EXPECT_EQ(status.staleDisconnects, 0u);
    EXPECT_EQ(status.maxQueuedMs, 0.0);
    EXPECT_EQ(status.rttMs, -1.0);
    EXPECT_TRUE(status.phoneNames.empty());
    EXPECT_TRUE(status.phones.empty());
    EXPECT_TRUE(status.pending.empty());
    EXPECT_FALSE(status.pairing.open);
    EXPECT_TRUE(status.pairing.qrText.empty());
    EXPECT_TRUE(status.pairing.code.empty());
    EXPECT_TRUE(status.pairing.sas.empty());
    EXPECT_EQ(status.pairingSecondsLeft, 0.0);
    EXPECT_TRUE(status.error.empty());
    EXPECT_EQ(status.layoutName, "Stereo");
    EXPECT_EQ(status.channels, 2u);
    EXPECT_TRUE(server.pairedDevices().empty());
}

TEST_F(StreamServerTest, StartsListeningOnItsPortOnBothStacksAndStops)
{
    const std::string name = nameWithFreePort();
    const std::uint16_t port = makeStreamPort(name);
    {
        StreamServer server(&fifo, config(name, port));
        ASSERT_TRUE(server.start());
        const StreamServer::Status status = server.status();
        EXPECT_EQ(status.state, ServerState::listening);
        EXPECT_EQ(status.port, port);
        EXPECT_TRUE(status.error.empty());

        LoopbackClient v4;
        LoopbackClient v6;
        std::string error;
        EXPECT_TRUE(v4.connectTo(AF_INET, port, &error)) << error;
        EXPECT_TRUE(v6.connectTo(AF_INET6, port, &error)) << error;
    }
    LoopbackClient late;
    EXPECT_FALSE(late.connectTo(AF_INET6, port));
}

TEST_F(StreamServerTest, StopAndStartAtOnceGetsTheSamePortBack)
{
    const std::string name = nameWithFreePort();
    const std::uint16_t port = makeStreamPort(name);
    for (int round = 0; round < 2; ++round)
    {
        StreamServer server(&fifo, config(name, port));
        ASSERT_TRUE(server.start());
        const StreamServer::Status status = server.status();
        EXPECT_EQ(status.state, ServerState::listening) << round;
        EXPECT_EQ(status.port, port) << round;
    }
}

TEST_F(StreamServerTest, WithoutADnsSdDaemonItStillStartsNotAdvertised)
{
    // No system bus, so no avahi-daemon can be reached (and nothing is multicast).
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1), 0);
    StreamServer::Config c = config(nameWithFreePort());
    c.port = makeStreamPort(c.name);
    c.advertise = true;
    auto engine = ObservedSocketServer::make(&fifo, std::move(c));
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));

    ASSERT_TRUE(server.start());
    const StreamServer::Status status = server.status();
    EXPECT_EQ(status.state, ServerState::listening);
    EXPECT_FALSE(status.advertised);
    const Observations seen = observed.snapshot();
    const auto logged = [&](const std::string& line)
    { return std::find(seen.logs.begin(), seen.logs.end(), line) != seen.logs.end(); };
    EXPECT_TRUE(logged("DNS-SD advertising unavailable; phones pair with the QR code"));
    EXPECT_TRUE(logged("listening on port " + std::to_string(status.port) + " (TLS 1.3, not advertised)"));
}

TEST_F(StreamServerTest, StartWhileListeningKeepsTheContextAndTheStatus)
{
    auto engine = ObservedSocketServer::make(&fifo, config());
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));
    ASSERT_TRUE(server.start());
    const auto context = observed.call<std::shared_ptr<tls::Context>>([&] { return observed.tlsContext; });
    ASSERT_NE(context, nullptr);

    ASSERT_TRUE(server.start());
    EXPECT_EQ(observed.call<std::shared_ptr<tls::Context>>([&] { return observed.tlsContext; }), context);
    EXPECT_EQ(observed.snapshot().listeningPorts.size(), 1u);
}

TEST_F(StreamServerTest, SecuritySetupFailureFailsTheStartWithItsText)
{
    StreamServer::Config c = config();
    c.storePath = "/proc/brovanelle-no-such-folder/pairing"; // no lock file can be made there
    auto engine = ObservedSocketServer::make(&fifo, std::move(c));
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));

    EXPECT_FALSE(server.start());
    const StreamServer::Status status = server.status();
    EXPECT_EQ(status.state, ServerState::failed);
    ASSERT_FALSE(status.error.empty());
    const Observations seen = observed.snapshot();
    EXPECT_NE(std::find(seen.logs.begin(), seen.logs.end(), "security setup failed: " + status.error),
              seen.logs.end());
    EXPECT_TRUE(seen.listeningPorts.empty());
}

// A default thread stack larger than the address space: no thread can be created while it is set.
class NoThreadCanBeCreated
{
public:
    NoThreadCanBeCreated()
    {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_getattr_default_np(&saved);
        pthread_attr_setstacksize(&attributes, std::size_t(1) << 47);
        pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }
    ~NoThreadCanBeCreated()
    {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }

private:
    pthread_attr_t saved;
};

TEST_F(StreamServerTest, ANetworkThreadTheSystemCannotCreateFailsTheStartWithItsText)
{
    std::unique_ptr<StreamServer> server;
    {
        const NoThreadCanBeCreated limit;
        server = std::make_unique<StreamServer>(&fifo, config());
    }
    EXPECT_FALSE(server->start());
    const StreamServer::Status status = server->status();
    EXPECT_EQ(status.state, ServerState::failed);
    EXPECT_EQ(status.error.rfind("creating the network thread failed (", 0), 0u) << status.error;
    // Posted work goes nowhere, and the server is destroyed without waiting for a thread.
    server->openPairing();
    server.reset();
}

TEST_F(StreamServerTest, AStoreWithoutAUsableIdentityIsKeptBesideTheNewOneAndTheLogSaysWhere)
{
    const std::string path = dir.file("pairing");
    {
        std::ofstream damaged(path, std::ios::binary);
        damaged << "brovanelle-pairing 1\nsender 00\nkey *\ncert *\n";
    }
    auto engine = ObservedSocketServer::make(&fifo, config());
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));
    ASSERT_TRUE(server.start());
    const std::string kept = path + ".damaged-1";
    const Observations seen = observed.snapshot();
    EXPECT_NE(
        std::find(seen.logs.begin(), seen.logs.end(),
                  "the pairing store held no usable identity: a new one was made, the old store is kept as " +
                      kept),
        seen.logs.end());
    std::ifstream copy(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}),
              "brovanelle-pairing 1\nsender 00\nkey *\ncert *\n");
}

TEST_F(StreamServerTest, PairingTimeLeftIsComputedInTheCopyOnly)
{
    auto engine = ObservedSocketServer::make(&fifo, config());
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));
    ASSERT_TRUE(server.start());
    server.openPairing();
    ASSERT_TRUE(test::eventually([&] { return server.status().pairing.open; }, 10s, 1ms));

    const double left = server.status().pairingSecondsLeft;
    EXPECT_GT(left, 290.0);
    EXPECT_LE(left, 300.0);
    EXPECT_EQ(observed.call<double>(
                  [&]
                  {
                      std::lock_guard<std::mutex> lock(observed.statusMutex);
                      return observed.status.pairingSecondsLeft;
                  }),
              0.0);

    // A deadline that has passed shows 0 while the window is still shown open.
    observed.runSync([&] { observed.pairingDeadline.store(1); });
    const StreamServer::Status expired = server.status();
    EXPECT_TRUE(expired.pairing.open);
    EXPECT_EQ(expired.pairingSecondsLeft, 0.0);
}

TEST_F(StreamServerTest, SourceRateAndOfflineFlagReachTheEngine)
{
    auto engine = ObservedSocketServer::make(&fifo, config());
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));
    server.setSourceRate(44100.0);
    server.setNonRealtime(true);
    EXPECT_EQ(observed.requestedSourceRate.load(), 44100.0);
    EXPECT_TRUE(observed.nonRealtime.load());
}

// ---- The tick following the source (driven by hand: the observed transport runs no tick of its own) ----

struct RateCase
{
    const char* name;
    double requested;
    bool newEpoch;
    const char* logLine; // when a new epoch begins
};

void PrintTo(const RateCase& c, std::ostream* out)
{
    *out << c.name;
}

class SourceRateTest : public StreamServerTest, public ::testing::WithParamInterface<RateCase>
{
};

TEST_P(SourceRateTest, OnlyAUsableNewRateRebuildsTheResamplerAndStartsAnEpoch)
{
    const RateCase c = GetParam();
    auto engine = ObservedSocketServer::make(&fifo, config());
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));
    const SincResampler* before =
        observed.call<const SincResampler*>([&] { return observed.resampler.get(); });

    server.setSourceRate(c.requested);
    observed.runSync([&] { observed.StreamServer::Impl::tick(); });

    const std::uint32_t epoch = observed.call<std::uint32_t>([&] { return observed.epoch; });
    const SincResampler* after =
        observed.call<const SincResampler*>([&] { return observed.resampler.get(); });
    const Observations seen = observed.snapshot();
    if (!c.newEpoch)
    {
        EXPECT_EQ(epoch, 1u);
        EXPECT_EQ(after, before);
        EXPECT_TRUE(seen.logs.empty());
        EXPECT_EQ(server.status().epoch, 0u);
        return;
    }
    EXPECT_EQ(epoch, 2u);
    EXPECT_NE(after, before);
    EXPECT_EQ(server.status().epoch, 2u);
    const std::vector<std::string> expected = {c.logLine, "stream epoch 2"};
    EXPECT_EQ(seen.logs, expected);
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

TEST_F(StreamServerTest, ARateTheResamplerRefusesIsLoggedAndReportedUntilAUsableOneComes)
{
    auto engine = ObservedSocketServer::make(&fifo, config());
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));

    server.setSourceRate(48000.0 * 65);
    observed.runSync([&] { observed.StreamServer::Impl::tick(); });
    const std::string refusal =
        "source rate 3120000 Hz refused: sample rate ratio must be between 1/64 and 64";
    EXPECT_EQ(observed.snapshot().logs, (std::vector<std::string>{refusal, "stream epoch 2"}));
    EXPECT_EQ(server.status().error, refusal);
    EXPECT_FALSE(observed.call<bool>([&] { return observed.resampler->isValid(); }));

    server.setSourceRate(44100.0);
    observed.runSync([&] { observed.StreamServer::Impl::tick(); });
    const auto logs = observed.snapshot().logs;
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[2], "source rate 44100 Hz \xE2\x86\x92 48000 Hz");
    EXPECT_TRUE(server.status().error.empty());
}

struct LayoutCase
{
    const char* name;
    std::uint64_t fifoChannels;
    std::uint8_t fifoLayout;
    std::uint8_t layout; // taken over
    const char* logLine;
    std::vector<float> left;
    std::vector<float> right;
};

void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

class LayoutTakeoverTest : public StreamServerTest, public ::testing::WithParamInterface<LayoutCase>
{
};

constexpr float kHalf = 0.70710677f; // the float nearest to 1/sqrt(2)

// An engine made after the FIFO's format changed takes the layout over at its first tick, before any phone
// listens: fold-down weights, a resampler for the new count, the status and a new epoch.
TEST_P(LayoutTakeoverTest, FirstTickTakesTheFifoLayoutOver)
{
    const LayoutCase c = GetParam();
    fifo.setFormat(c.fifoChannels, c.fifoLayout);
    auto engine = ObservedSocketServer::make(&fifo, config());
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));
    observed.runSync(
        [&]
        {
            observed.StreamServer::Impl::tick();
            // A later rate change keeps the new channel count.
            observed.requestedSourceRate.store(44100.0);
            observed.StreamServer::Impl::tick();
        });

    struct Seen
    {
        std::uint8_t layout = 0;
        std::uint64_t channels = 0;
        std::uint32_t epoch = 0;
        int resamplerChannels = 0;
        std::vector<float> left;
        std::vector<float> right;
    };
    const Seen seen = observed.call<Seen>(
        [&]
        {
            Seen s;
            s.layout = observed.layoutId;
            s.channels = observed.channels;
            s.epoch = observed.epoch;
            s.resamplerChannels = observed.resampler->getChannels();
            s.left.assign(observed.leftGains, observed.leftGains + c.fifoChannels);
            s.right.assign(observed.rightGains, observed.rightGains + c.fifoChannels);
            return s;
        });
    EXPECT_EQ(seen.layout, c.layout);
    EXPECT_EQ(seen.channels, c.fifoChannels);
    EXPECT_EQ(seen.epoch, 3u); // the layout's epoch, then the rate's
    EXPECT_EQ(seen.resamplerChannels, int(c.fifoChannels));
    if (c.fifoChannels > 2)
    {
        EXPECT_EQ(seen.left, c.left);
        EXPECT_EQ(seen.right, c.right);
    }

    const StreamServer::Status status = server.status();
    EXPECT_EQ(status.layoutName, nameOfLayout(c.layout));
    EXPECT_EQ(status.channels, c.fifoChannels);
    const Observations logged = observed.snapshot();
    ASSERT_GE(logged.logs.size(), 2u);
    EXPECT_EQ(logged.logs[0], c.logLine);
    EXPECT_EQ(logged.logs[1], "stream epoch 2");
}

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

struct DueCase
{
    const char* name;
    // Sets the engine up at `t`, the time of its last tick; returns when the next one is due.
    std::int64_t (*arrange)(StreamServer::Impl& engine, std::int64_t t);
};

void PrintTo(const DueCase& c, std::ostream* out)
{
    *out << c.name;
}

Connection& addConnection(StreamServer::Impl& engine, std::int32_t state, std::int64_t t)
{
    auto connection = std::make_unique<Connection>();
    connection->id = engine.nextConnectionId++;
    connection->state = state;
    connection->createdAt = connection->lastActivity = connection->lastPingAt = t;
    Connection& added = *connection;
    engine.connections.emplace(added.id, std::move(connection));
    return added;
}

class NextTickTest : public StreamServerTest, public ::testing::WithParamInterface<DueCase>
{
};

// Each limit is applied at its time, not on a grid; nobody listening, the FIFO is emptied long before it
// fills; a PING or the status refresh waits a few ms for a tick that is due anyway.
TEST_P(NextTickTest, IsTheEarliestTimeSomethingFallsDue)
{
    auto engine = ObservedSocketServer::make(&fifo, config());
    ObservedSocketServer& observed = *engine;
    StreamServer server(std::move(engine));
    std::int64_t expected = 0;
    std::int64_t due = 0;
    observed.runSync(
        [&]
        {
            const std::int64_t t = steadyNanoseconds();
            observed.lastTickAt = t;
            observed.lastRebuildAt = t;
            expected = GetParam().arrange(observed, t);
            due = observed.StreamServer::Impl::nextTickAt();
            // The records made here have no session: gone before the engine stops.
            observed.connections.clear();
            observed.pairingOpen = false;
        });
    EXPECT_EQ(due, expected);
}

INSTANTIATE_TEST_SUITE_P(States, NextTickTest,
                         ::testing::Values(
                             DueCase{"NobodyAt48kHzEmptiesTheFifoEvery250ms",
                                     [](StreamServer::Impl&, std::int64_t at) { return at + 250 * kMs; }},
                             DueCase{"NobodyAt768kHzEmptiesTheFifoWhenAQuarterHasFilled",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         e.requestedSourceRate.store(768000.0);
                                         e.currentSourceRate = 768000.0;
                                         return at + 31'250'000;
                                     }},
                             DueCase{"ANewSourceRateAtOnce",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         e.requestedSourceRate.store(44100.0);
                                         return at + StreamServer::Impl::kShortestTickGapNs;
                                     }},
                             DueCase{"ThePairingWindowsEnd",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         e.pairingOpen = true;
                                         e.pairingDeadline.store(at + 40 * kMs);
                                         return at + 40 * kMs + 1;
                                     }},
                             DueCase{"TheHandshakeLimit",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::awaitingAuth, at - 9990 * kMs);
                                         return at + 10 * kMs + kPast;
                                     }},
                             DueCase{"TheApprovalLimit",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::awaitingApproval, at).approvalAt =
                                             at - 119950 * kMs;
                                         return at + 50 * kMs + kPast;
                                     }},
                             DueCase{"TheStaleLimitOfTheOldestUnsentBuffer",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         Connection& c = addConnection(e, ConnectionState::authenticated, at);
                                         c.backlog.push_back({at - 450 * kMs, 480});
                                         c.backlog.push_back({at - 10 * kMs, 480});
                                         return at + 50 * kMs + kPast;
                                     }},
                             DueCase{"TheReceiverLimit",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::authenticated, at).lastActivity =
                                             at - 2980 * kMs;
                                         return at + 20 * kMs + kPast;
                                     }},
                             DueCase{"APingOnItsOwn",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::authenticated, at).lastPingAt =
                                             at - 960 * kMs;
                                         return at + 40 * kMs + kPast;
                                     }},
                             DueCase{"APingWaitsForATickDueWithin5ms",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::authenticated, at).lastPingAt =
                                             at - 960 * kMs;
                                         e.pairingOpen = true;
                                         e.pairingDeadline.store(at + 43 * kMs);
                                         return at + 43 * kMs + 1;
                                     }},
                             DueCase{"TheNextPacketOfAListeningPhone",
                                     [](StreamServer::Impl& e, std::int64_t at)
                                     {
                                         addConnection(e, ConnectionState::authenticated, at).listening =
                                             true;
                                         e.resetStream();
                                         // 480 frames at 48 kHz after the stream began, and the pacer's
                                         // slack.
                                         return e.lastSoundAt + 10 * kMs + SourcePacer::kSlackNs;
                                     }}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- Lifetime ----

TEST_F(StreamServerTest, TheEngineIsDestroyedOnTheOwnersThreadAfterALastPostedCommand)
{
    std::thread::id destroyedOn;
    std::atomic<bool> commandRan{false};
    std::atomic<std::int32_t> stateWhenItRan{-1};
    {
        auto engine = ObservedSocketServer::make(&fifo, config());
        engine->destroyedOn = &destroyedOn;
        StreamServer::Impl* raw = engine.get();
        StreamServer server(std::move(engine));
        ASSERT_TRUE(server.start());
        server.closePairing();
        // A command holding its own reference, posted right before the facade goes: it still runs before
        // the engine stops, and it must not be the one that releases the engine.
        raw->post(
            [keep = raw->shared_from_this(), raw, &commandRan, &stateWhenItRan]
            {
                std::lock_guard<std::mutex> lock(raw->statusMutex);
                stateWhenItRan = raw->status.state;
                commandRan = true;
            });
    }
    EXPECT_TRUE(commandRan.load());
    EXPECT_EQ(stateWhenItRan.load(), ServerState::listening);
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

TEST_F(StreamServerTest, DestroyingAServerThatNeverStartedEndsIdle)
{
    std::thread::id destroyedOn;
    auto engine = ObservedSocketServer::make(&fifo, config());
    engine->destroyedOn = &destroyedOn;
    {
        StreamServer server{std::shared_ptr<StreamServer::Impl>(engine)};
        engine.reset();
        EXPECT_EQ(server.status().state, ServerState::idle);
    }
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

} // namespace
} // namespace brovanelle
