/*
 * Checks the streaming server from its port arithmetic up to its destruction. Table tests cover
 * the pure functions for port, state name and state; the fixture tests build a StreamServer on a
 * shared FIFO and read what happened from status snapshots. Where a test must see inside, it makes
 * the engine itself, keeps a reference or raw pointer and hands ownership to the facade. The
 * lifetime tests rely on scopes: the facade's destructor stops the engine, so results are checked
 * after the closing brace, through variables declared before it.
 */
#include "engine/server/StreamServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <thread>

#include "engine/audio/AudioFifo.h"
#include "engine/server/StreamServerImpl.h"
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

// The port is 50000 plus the 32-bit hash modulo 15000. For the empty name the offset basis
// 2166136261 leaves 1261, giving 51261; for "a" the hash 3826002220 leaves 12220, giving 62220.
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
    // 5 and -1 lie just outside the two ends of the known range; both must give the placeholder
    // and not a name.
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
    // The rows fix the precedence: a failure outranks everything, then a listening phone, then an
    // authenticated one, and the open listener decides only when no phone is there. Phones still
    // count with the listener closed, as in the fifth and sixth rows.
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
        // Has no upper bound: it ends at the first name whose port can be held. The process id
        // keeps test processes running side by side on different names, and the probe goes out of
        // scope on return, before the server under test binds the port.
        for (int i = 0;; ++i)
        {
            const std::string name = "Mix " + std::to_string(::getpid()) + "-" + std::to_string(i);
            PortHolder probe(makeStreamPort(name));
            if (probe.holds())
                return name;
        }
    }

    test::TempDir dir;
    // Servers keep a pointer to this FIFO. As a fixture member it outlives the servers, which are
    // locals of the test bodies.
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
    // The server's destructor has run by now, so a refused connection shows that it closed the
    // listener without an explicit stop.
    LoopbackClient late;
    EXPECT_FALSE(late.connectTo(AF_INET6, port));
}

TEST_F(StreamServerTest, StopAndStartAtOnceGetsTheSamePortBack)
{
    const std::string name = nameWithFreePort();
    const std::uint16_t port = makeStreamPort(name);
    // Each pass destroys its server at the closing brace and the next binds the same port at once,
    // with no delay for the system to release it.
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
    // Taken before the move, since the pointer is empty afterwards. The reference stays good for
    // as long as the server owns the engine.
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

// A default thread stack larger than the address space: no thread can be created while it is set.
class NoThreadCanBeCreated
{
public:
    // A thread created without attributes of its own takes the process-wide default. Here that
    // becomes 2^47 bytes, 128 TiB, which cannot be mapped, so creation fails with an error. The
    // old default is saved first, because the destructor has to put it back.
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
        // The limit covers only the construction and is lifted before start() is called. The
        // network thread is therefore created by the constructor, which keeps the failure for
        // start() to report.
        const NoThreadCanBeCreated limit;
        server = std::make_unique<StreamServer>(&fifo, config());
    }
    EXPECT_FALSE(server->start());
    const StreamServer::Status status = server->status();
    EXPECT_EQ(status.state, ServerState::failed);
    // A prefix match: what follows the bracket is the system's own text and can vary.
    EXPECT_EQ(status.error.rfind("creating the network thread failed (", 0), 0u) << status.error;
    // Posted work goes nowhere, and the server is destroyed without waiting for a thread.
    server->openPairing();
    server.reset();
}

// ---- Lifetime ----

TEST_F(StreamServerTest, TheEngineIsDestroyedOnTheOwnersThreadAfterALastPostedCommand)
{
    // Declared outside the block because the engine writes it while being destroyed. A default id
    // names no thread, so an engine that is still alive at the check fails the test.
    std::thread::id destroyedOn;
    std::atomic<bool> commandRan{false};
    std::atomic<std::int32_t> stateWhenItRan{-1};
    {
        auto engine = ObservedSocketServer::make(&fifo, config());
        engine->destroyedOn = &destroyedOn;
        // A plain pointer, because a shared_ptr kept here would hold the engine alive past the
        // facade.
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
        // The facade gets a second reference, and the reset drops the first, leaving the facade
        // the sole owner. Otherwise the engine would still be alive at the check below and
        // destroyedOn would be empty.
        StreamServer server{std::shared_ptr<StreamServer::Impl>(engine)};
        engine.reset();
        EXPECT_EQ(server.status().state, ServerState::idle);
    }
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

} // namespace
} // namespace brovanelle
