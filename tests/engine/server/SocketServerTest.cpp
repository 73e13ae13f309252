#include "engine/server/SocketServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/audio/AudioFifo.h"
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

class SocketServerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1), 0); }

    std::shared_ptr<ObservedSocketServer> makeServer(std::uint16_t port = 0)
    {
        StreamServer::Config config;
        config.name = "Test Mix";
        config.port = port;
        config.advertise = false; // tests never multicast on the machine's own interfaces
        config.storePath = dir.file("pairing");
        return ObservedSocketServer::make(&fifo, std::move(config));
    }

    static bool listen(ObservedSocketServer& server)
    {
        return server.call<bool>([&] { return server.startListening(); });
    }

    // Listens on any free port and returns it.
    static std::uint16_t listenAnywhere(ObservedSocketServer& server)
    {
        if (!listen(server))
            return 0;
        const Observations seen = server.snapshot();
        return seen.listeningPorts.empty() ? 0 : seen.listeningPorts.back();
    }

    static std::uint64_t acceptOne(ObservedSocketServer& server, LoopbackClient& client, std::uint16_t port,
                                   int family = AF_INET6)
    {
        const std::size_t before = server.snapshot().accepted.size();
        if (!client.connectTo(family, port))
            return 0;
        if (!server.waitFor([&](const Observations& seen) { return seen.accepted.size() > before; }))
            return 0;
        return server.snapshot().accepted.back();
    }

    static bool closedWith(const Observations& seen, std::uint64_t id, const std::string& prefix)
    {
        return std::any_of(seen.closes.begin(), seen.closes.end(),
                           [&](const ObservedSocketServer::Close& close)
                           { return close.id == id && close.reason.rfind(prefix, 0) == 0; });
    }

    test::TempDir dir;
    AudioFifo fifo;
};

// ---- Listening ----

TEST_F(SocketServerTest, OneDualStackSocketAcceptsIPv4AndIPv6)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    ASSERT_NE(port, 0);

    LoopbackClient v4;
    LoopbackClient v6;
    EXPECT_NE(acceptOne(*server, v4, port, AF_INET), 0u);
    EXPECT_NE(acceptOne(*server, v6, port, AF_INET6), 0u);
    EXPECT_EQ(server->snapshot().accepted.size(), 2u);
    EXPECT_TRUE(server->call<bool>([&] { return server->isListening(); }));
}

TEST_F(SocketServerTest, BusyPortIsRetriedAndTakenOnceFree)
{
    PortHolder holder;
    ASSERT_TRUE(holder.holds());
    auto server = makeServer(holder.port());

    struct Seen
    {
        bool started = false;
        bool listening = false;
        std::int32_t state = -1;
    };
    const Seen first = server->call<Seen>(
        [&]
        {
            Seen seen;
            seen.started = server->startListening();
            seen.listening = server->isListening();
            std::lock_guard<std::mutex> lock(server->statusMutex);
            seen.state = server->status.state;
            return seen;
        });
    // The first attempt failed: a retry is pending, which already counts as listening.
    EXPECT_TRUE(first.started);
    EXPECT_TRUE(first.listening);
    EXPECT_EQ(first.state, ServerState::idle);
    EXPECT_TRUE(server->snapshot().listeningPorts.empty());

    holder.release();
    ASSERT_TRUE(server->waitFor([](const Observations& seen) { return !seen.listeningPorts.empty(); }));
    EXPECT_EQ(server->snapshot().listeningPorts.front(), holder.port());
}

TEST_F(SocketServerTest, PortBusyForTwelveRetriesFallsBackToAnyFreePort)
{
    PortHolder holder;
    ASSERT_TRUE(holder.holds());
    auto server = makeServer(holder.port());

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(listen(*server));
    ASSERT_TRUE(server->waitFor([](const Observations& seen) { return !seen.listeningPorts.empty(); }));
    const auto waited = std::chrono::steady_clock::now() - started;

    const Observations seen = server->snapshot();
    EXPECT_NE(seen.listeningPorts.front(), holder.port());
    EXPECT_NE(seen.listeningPorts.front(), 0);
    // The first attempt and twelve retries 150 ms apart came before the switch.
    EXPECT_GE(waited, 12 * 150ms);
    const std::string line = "port " + std::to_string(holder.port()) + " is in use; using another";
    EXPECT_EQ(std::count(seen.logs.begin(), seen.logs.end(), line), 1);
    EXPECT_EQ(seen.listenFailures, 0);
}

TEST_F(SocketServerTest, RestartAtOnceGetsTheSamePortDespiteTimeWait)
{
    std::uint16_t port = 0;
    {
        auto first = makeServer();
        port = listenAnywhere(*first);
        ASSERT_NE(port, 0);
        LoopbackClient client;
        ASSERT_NE(acceptOne(*first, client, port), 0u);
        first.reset(); // the server closes first, so its side of the connection stays in TIME_WAIT
        std::uint64_t total = 0;
        ASSERT_TRUE(client.readToEnd(&total, 5s));
    }

    // Without address reuse the port is still taken by the connection in TIME_WAIT.
    {
        const int plain = ::socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_GE(plain, 0);
        int off = 0;
        ::setsockopt(plain, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        const int result = ::bind(plain, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        const int error = errno;
        ::close(plain);
        ASSERT_NE(result, 0) << "no TIME_WAIT connection was left behind";
        ASSERT_EQ(error, EADDRINUSE);
    }

    auto second = makeServer(port);
    ASSERT_TRUE(listen(*second));
    // Bound at the first attempt, inside startListening.
    const Observations seen = second->snapshot();
    ASSERT_EQ(seen.listeningPorts.size(), 1u);
    EXPECT_EQ(seen.listeningPorts.front(), port);
}

TEST_F(SocketServerTest, StopListeningClosesTheListenerAndKeepsConnections)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    ASSERT_NE(port, 0);
    LoopbackClient kept;
    const std::uint64_t id = acceptOne(*server, kept, port);
    ASSERT_NE(id, 0u);

    EXPECT_FALSE(server->call<bool>(
        [&]
        {
            server->stopListening();
            return server->isListening();
        }));
    LoopbackClient late;
    EXPECT_FALSE(late.connectTo(AF_INET6, port));

    server->runSync(
        [&]
        {
            const std::uint8_t byte = 42;
            server->send(id, &byte, 1);
        });
    std::uint8_t received = 0;
    EXPECT_EQ(kept.readSome(&received, 1, 5s), 1);
    EXPECT_EQ(received, 42);
}

// ---- Writing ----

TEST_F(SocketServerTest, BuffersQueueInOrderAndEachIsReportedOnceWhenWritten)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    LoopbackClient client;
    const std::uint64_t id = acceptOne(*server, client, port);
    ASSERT_NE(id, 0u);

    // More than the kernel buffers hold while the client does not read.
    constexpr std::size_t kBuffers = 64;
    constexpr std::size_t kSize = 256 * 1024;
    const std::uint64_t reportedAtOnce = server->call<std::uint64_t>(
        [&]
        {
            std::vector<std::uint8_t> buffer(kSize);
            for (std::size_t b = 0; b < kBuffers; ++b)
            {
                std::fill(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(b));
                server->send(id, buffer.data(), buffer.size());
            }
            return server->snapshot().buffersSent[id];
        });
    EXPECT_LT(reportedAtOnce, kBuffers);

    std::vector<std::uint8_t> chunk(65536);
    std::size_t offset = 0;
    bool inOrder = true;
    while (offset < kBuffers * kSize)
    {
        // Loopback segments are as large as the computer's 32 KiB send buffer allows, so each one fills
        // it: an acknowledgement held back for a second segment would stall every segment for the
        // delayed-acknowledgement timer. The reader acknowledges at once instead.
        const int quick = 1;
        ::setsockopt(client.fd(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
        const long n = client.readSome(chunk.data(), chunk.size(), 5s);
        ASSERT_GT(n, 0);
        for (long i = 0; i < n; ++i, ++offset)
            inOrder =
                inOrder && chunk[static_cast<std::size_t>(i)] == static_cast<std::uint8_t>(offset / kSize);
    }
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(server->waitFor(
        [&](const Observations& seen)
        {
            const auto found = seen.buffersSent.find(id);
            return found != seen.buffersSent.end() && found->second >= kBuffers;
        }));
    // Once more after a pass of the network thread, when nothing is left to write: no buffer is reported
    // twice, so the count stops at exactly one per buffer.
    server->runSync([] {});
    const Observations seen = server->snapshot();
    EXPECT_EQ(seen.buffersSent.at(id), kBuffers);
    EXPECT_TRUE(seen.closes.empty());
}

// A socket given a larger send buffer takes that much more from the engine before what it is sent has
// to wait in the transport's queue.
TEST_F(SocketServerTest, ALargerSendBufferTakesMoreBeforeTheQueueGrows)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    LoopbackClient standard;
    LoopbackClient enlarged;
    const std::uint64_t standardId = acceptOne(*server, standard, port);
    const std::uint64_t enlargedId = acceptOne(*server, enlarged, port);
    ASSERT_NE(standardId, 0u);
    ASSERT_NE(enlargedId, 0u);

    // Neither client reads: the buffers reported written are what the two kernels hold.
    constexpr std::size_t kSize = 16384;
    const auto takenWith = [&](std::uint64_t id, std::size_t room)
    {
        return server->call<std::uint64_t>(
            [&]
            {
                if (room > 0)
                    server->setSendBuffer(id, room);
                const std::vector<std::uint8_t> buffer(kSize, 5);
                for (int b = 0; b < 64; ++b)
                    server->send(id, buffer.data(), buffer.size());
                return server->snapshot().buffersSent[id];
            });
    };
    const std::uint64_t standardTaken = takenWith(standardId, 0);
    const std::uint64_t enlargedTaken = takenWith(enlargedId, 384 * 1024);
    EXPECT_LT(standardTaken, 64u);
    EXPECT_GE(enlargedTaken, standardTaken + 192 * 1024 / kSize);
}

TEST_F(SocketServerTest, SendToAnUnknownIdIsIgnored)
{
    auto server = makeServer();
    listenAnywhere(*server);
    server->runSync(
        [&]
        {
            const std::uint8_t byte = 1;
            server->send(99, &byte, 1);
            server->closeNow(99);
            server->closeAfterFlush(99);
        });
    const Observations seen = server->snapshot();
    EXPECT_TRUE(seen.buffersSent.empty());
    EXPECT_TRUE(seen.closes.empty());
}

class CloseAfterFlushTest : public SocketServerTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(CloseAfterFlushTest, WritesWhatIsQueuedThenEndsTheStream)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    LoopbackClient client;
    const std::uint64_t id = acceptOne(*server, client, port);
    ASSERT_NE(id, 0u);

    const std::size_t queued = GetParam();
    server->runSync(
        [&]
        {
            std::vector<std::uint8_t> bytes(queued, 7);
            if (!bytes.empty())
                server->send(id, bytes.data(), bytes.size());
            server->closeAfterFlush(id);
        });
    std::uint64_t total = 0;
    EXPECT_TRUE(client.readToEnd(&total, 5s));
    EXPECT_EQ(total, queued);
}

INSTANTIATE_TEST_SUITE_P(QueueSizes, CloseAfterFlushTest, ::testing::Values(0u, 256u * 1024),
                         [](const ::testing::TestParamInfo<std::size_t>& queue) {
                             return queue.param == 0 ? std::string("Empty")
                                                     : std::to_string(queue.param) + "Bytes";
                         });

// The sockets this process has open: the transport's, and the test's own clients.
std::size_t openSocketCount()
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
    {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

TEST_F(SocketServerTest, CloseAfterFlushGivesAPeerThatStopsReadingOneSecondThenDropsTheRest)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    LoopbackClient client;
    const std::uint64_t id = acceptOne(*server, client, port);
    ASSERT_NE(id, 0u);
    const std::size_t withConnection = openSocketCount();

    // Far more than the kernel buffers of both ends hold while the client does not read.
    constexpr std::size_t kQueued = 16u * 1024 * 1024;
    const auto asked = std::chrono::steady_clock::now();
    server->runSync(
        [&]
        {
            std::vector<std::uint8_t> bytes(kQueued, 7);
            server->send(id, bytes.data(), bytes.size());
            server->closeAfterFlush(id);
        });

    const auto deadline = asked + 5s;
    test::eventually([&] { return openSocketCount() < withConnection; },
                     deadline - std::chrono::steady_clock::now(), 5ms);
    const auto closedAfterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
            .count();
    ASSERT_LT(openSocketCount(), withConnection) << "the socket was never closed";
    EXPECT_GE(closedAfterMs, 1000);

    // What the kernel had already taken still arrives, then the end; the rest of the queue is gone.
    std::uint64_t total = 0;
    EXPECT_TRUE(client.readToEnd(&total, 5s));
    EXPECT_LT(total, kQueued);
    EXPECT_TRUE(server->snapshot().closes.empty());
}

TEST_F(SocketServerTest, PeerResetWhileWritingClosesTheConnectionWithoutSigpipe)
{
    // The default action of SIGPIPE ends the process: a send without MSG_NOSIGNAL would kill this test.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    LoopbackClient client;
    const std::uint64_t id = acceptOne(*server, client, port);
    ASSERT_NE(id, 0u);

    // Reset and write in one command, so that the loop's read step cannot notice the reset first: the
    // first write takes the reset, the next ones write to a dead connection.
    server->runSync(
        [&]
        {
            std::vector<std::uint8_t> bytes(256 * 1024, 1);
            server->send(id, bytes.data(), bytes.size());
            client.closeWithReset();
            for (int i = 0; i < 3; ++i)
                server->send(id, bytes.data(), bytes.size());
        });
    // The failed write is reported (the read step may also have seen the reset, or the end behind it).
    EXPECT_TRUE(server->waitFor([&](const Observations& seen)
                                { return closedWith(seen, id, "connection failed: "); }));
    std::signal(SIGPIPE, previous);
}

// ---- Reading ----

TEST_F(SocketServerTest, PeerClosingIsReportedAsReceiverDisconnected)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    LoopbackClient client;
    const std::uint64_t id = acceptOne(*server, client, port);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(client.sendAll("hello", 5));
    client.close();
    ASSERT_TRUE(server->waitFor([&](const Observations& seen) { return !seen.closes.empty(); }));
    const Observations seen = server->snapshot();
    EXPECT_EQ(seen.bytesReceived.at(id), 5u);
    ASSERT_EQ(seen.closes.size(), 1u);
    EXPECT_EQ(seen.closes[0].id, id);
    EXPECT_EQ(seen.closes[0].reason, "receiver disconnected");
}

TEST_F(SocketServerTest, APeerSendingWithoutPauseDoesNotStarveTheTick)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    LoopbackClient client;
    const std::uint64_t id = acceptOne(*server, client, port);
    ASSERT_NE(id, 0u);
    // Each received chunk costs the engine some work, as decryption does: the peer then fills the socket
    // faster than the loop empties it.
    server->setDataCost(500us);

    std::atomic<bool> stop{false};
    std::thread sender(
        [&]
        {
            std::vector<std::uint8_t> chunk(65536, 3);
            while (!stop.load() && client.sendAll(chunk.data(), chunk.size()))
            {
            }
        });
    const bool flowing = server->waitFor(
        [&](const Observations& seen)
        {
            const auto found = seen.bytesReceived.find(id);
            return found != seen.bytesReceived.end() && found->second >= 4u * 1024 * 1024;
        });
    const Observations before = server->snapshot();
    const std::uint64_t bytesBefore = before.bytesReceived.count(id) ? before.bytesReceived.at(id) : 0;
    const bool ticking = server->waitFor([&](const Observations& seen)
                                         { return seen.ticks.size() >= before.ticks.size() + 20; });
    // The reading went on while the loop ticked.
    const bool stillFlowing = server->snapshot().bytesReceived[id] > bytesBefore;
    stop = true;
    ::shutdown(client.fd(), SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(flowing);
    EXPECT_TRUE(ticking);
    EXPECT_TRUE(stillFlowing);
}

// ---- The transport's own faults ----

// A subclass overriding an engine call, as every test transport does, with nothing of its own to end the
// network thread: the thread must not outlive the start of this destructor.
class TickCountingServer : public SocketServer
{
public:
    TickCountingServer(AudioFifo* source, StreamServer::Config&& settings,
                       std::atomic<std::int32_t>* stateSeen)
        : SocketServer(source, std::move(settings)), stateWhenDestroyed(stateSeen)
    {
    }
    ~TickCountingServer() override
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        stateWhenDestroyed->store(status.state);
    }

    void tick() override { ticks.fetch_add(1); }
    std::atomic<int> ticks{0};

private:
    std::atomic<std::int32_t>* stateWhenDestroyed;
};

TEST_F(SocketServerTest, TheEngineHasStoppedBeforeASubclassIsDestroyed)
{
    std::atomic<std::int32_t> stateWhenDestroyed{-1};
    {
        StreamServer::Config config;
        config.name = "Test Mix";
        config.advertise = false;
        config.storePath = dir.file("pairing");
        auto server = makeTransport<TickCountingServer>(&fifo, std::move(config), &stateWhenDestroyed);
        bool listening = false;
        server->runSync([&] { listening = server->startListening(); });
        ASSERT_TRUE(listening);
        ASSERT_TRUE(test::eventually([&] { return server->ticks.load() >= 2; }, 5s, 1ms));
    }
    // Listening and ticking up to its release, stopped (idle) before its own destructor began.
    EXPECT_EQ(stateWhenDestroyed.load(), ServerState::idle);
}

TEST_F(SocketServerTest, AReplacedEntryClosesTheSocketItHeld)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    server->setAcceptId(7);
    LoopbackClient first;
    LoopbackClient second;
    ASSERT_EQ(acceptOne(*server, first, port), 7u);
    ASSERT_EQ(acceptOne(*server, second, port), 7u);

    // The first socket is closed, not leaked: its client sees the end of the stream.
    char byte = 0;
    EXPECT_EQ(first.readSome(&byte, 1, 5s), 0);

    server->runSync([&] { server->send(7, reinterpret_cast<const std::uint8_t*>("hi"), 2); });
    char received[2] = {};
    EXPECT_EQ(second.readSome(received, 2, 5s), 2);
    EXPECT_EQ(std::string(received, 2), "hi");
}

// The server's descriptor of the connection whose client end is `client`.
int serverSideDescriptor(const LoopbackClient& client, std::uint16_t serverPort)
{
    sockaddr_in6 local{};
    socklen_t length = sizeof(local);
    if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return -1;
    for (int fd = 3; fd < 1024; ++fd)
    {
        sockaddr_in6 mine{};
        sockaddr_in6 peer{};
        socklen_t mineLength = sizeof(mine);
        socklen_t peerLength = sizeof(peer);
        if (fd == client.fd() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (mine.sin6_family == AF_INET6 && ntohs(mine.sin6_port) == serverPort &&
            peer.sin6_port == local.sin6_port)
            return fd;
    }
    return -1;
}

TEST_F(SocketServerTest, ADeadDescriptorIsReportedInsteadOfPolledForever)
{
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    LoopbackClient client;
    const std::uint64_t id = acceptOne(*server, client, port);
    ASSERT_NE(id, 0u);
    const int fd = serverSideDescriptor(client, port);
    ASSERT_GE(fd, 0);

    // Closed behind the transport's back, on its own thread between two polls: every later poll reports
    // the descriptor as invalid at once. Nothing opens a descriptor until the close is reported, so the
    // number is not reused meanwhile.
    server->runSync([&] { ::close(fd); });
    EXPECT_TRUE(
        server->waitFor([&](const Observations& seen)
                        { return closedWith(seen, id, "connection failed: " + std::to_string(EBADF)); }));
}

TEST_F(SocketServerTest, RunningOutOfDescriptorsPausesAcceptInsteadOfSpinning)
{
#ifdef BROVANELLE_UNDEFINED_SANITIZER
    // The sanitizer opens a pipe to read a vtable it has not seen yet. With no descriptor left, it
    // takes any such object on any thread for one with a bad vptr.
    GTEST_SKIP() << "the undefined-behaviour sanitizer needs free descriptors for its vptr checks";
#endif
    auto server = makeServer();
    const std::uint16_t port = listenAnywhere(*server);
    ASSERT_NE(port, 0);

    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor number below the lowest free one is taken, so with the limit there no new
    // descriptor can be made: accept fails with EMFILE while the connection stays pending.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address));

    const std::size_t first = server->snapshot().ticks.size();
    const bool ticked =
        server->waitFor([&](const Observations& seen) { return seen.ticks.size() >= first + 40; });
    const Observations starved = server->snapshot();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(ticked);
    EXPECT_TRUE(starved.accepted.empty());
    // A loop that polls the pending connection again at once spends all its time on it.
    const auto& from = starved.ticks[first];
    const auto& to = starved.ticks.back();
    const double busy =
        static_cast<double>(to.threadCpuNs - from.threadCpuNs) / static_cast<double>(to.wallNs - from.wallNs);
    EXPECT_LT(busy, 0.5);

    // Once descriptors are available again the connection is taken.
    EXPECT_TRUE(server->waitFor([](const Observations& seen) { return seen.accepted.size() == 1; }));
    ::close(client);
}

// ---- Closing an id the engine keeps no record of ----

// The real engine behind a transport whose accepted sockets get ids without a connection record, as a
// socket whose record is already gone would be seen.
class UnrecordedSocketServer : public SocketServer
{
public:
    UnrecordedSocketServer(AudioFifo* source, StreamServer::Config&& settings)
        : SocketServer(source, std::move(settings))
    {
    }
    std::uint64_t handleAccept() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
        return ++accepted;
    }

    // Waits until `count` sockets have been accepted, at most 10 s.
    bool waitForAccepted(std::uint64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return accepted >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t accepted = 0; // also the id of the latest socket
};

enum class CloseBy
{
    peerEndingTheStream,
    closeConnection,
    closeConnectionAfterFlush,
};

class UnrecordedCloseTest : public SocketServerTest, public ::testing::WithParamInterface<CloseBy>
{
};

TEST_P(UnrecordedCloseTest, StillClosesTheSocket)
{
    StreamServer::Config config;
    config.name = "Test Mix";
    config.advertise = false;
    config.storePath = dir.file("pairing");
    const auto server = makeTransport<UnrecordedSocketServer>(&fifo, std::move(config));
    bool listening = false;
    std::uint16_t port = 0;
    server->runSync(
        [&]
        {
            listening = server->startListening();
            std::lock_guard<std::mutex> lock(server->statusMutex);
            port = server->status.port;
        });
    ASSERT_TRUE(listening);
    LoopbackClient client;
    ASSERT_TRUE(client.connectTo(AF_INET6, port));
    ASSERT_TRUE(server->waitForAccepted(1));

    switch (GetParam())
    {
        case CloseBy::peerEndingTheStream:
            // The transport reports "receiver disconnected"; a socket left open would be at end of
            // stream in every later poll.
            ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
            break;
        case CloseBy::closeConnection:
        case CloseBy::closeConnectionAfterFlush:
            server->runSync(
                [&]
                {
                    if (GetParam() == CloseBy::closeConnection)
                        server->closeConnection(1, "test");
                    else
                        server->closeConnectionAfterFlush(1, "test");
                });
            break;
    }
    char byte = 0;
    EXPECT_EQ(client.readSome(&byte, 1, 5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, UnrecordedCloseTest,
                         ::testing::Values(CloseBy::peerEndingTheStream, CloseBy::closeConnection,
                                           CloseBy::closeConnectionAfterFlush),
                         [](const ::testing::TestParamInfo<CloseBy>& param)
                         {
                             switch (param.param)
                             {
                                 case CloseBy::peerEndingTheStream:
                                     return "PeerEndingTheStream";
                                 case CloseBy::closeConnection:
                                     return "CloseConnection";
                                 case CloseBy::closeConnectionAfterFlush:
                                     return "CloseConnectionAfterFlush";
                             }
                             return "Unknown";
                         });

// ---- Commands and the network thread ----

// Records its own destruction.
struct Probe
{
    explicit Probe(std::shared_ptr<std::atomic<bool>> flag) : destroyed(std::move(flag)) {}
    Probe(Probe&&) = default;
    ~Probe()
    {
        if (destroyed)
            destroyed->store(true);
    }
    std::shared_ptr<std::atomic<bool>> destroyed;
};

TEST_F(SocketServerTest, CommandsRunInOrderOnTheNetworkThreadAndAreDestroyedRightAfterwards)
{
    auto server = makeServer();
    auto firstGone = std::make_shared<std::atomic<bool>>(false);
    auto lastGone = std::make_shared<std::atomic<bool>>(false);
    std::vector<int> order;
    bool firstGoneBeforeSecond = false;
    std::thread::id ranOn;

    auto first = std::make_shared<Probe>(firstGone);
    server->post(
        [probe = std::move(first), &order, &ranOn]
        {
            order.push_back(1);
            ranOn = std::this_thread::get_id();
        });
    server->post(
        [&]
        {
            order.push_back(2);
            firstGoneBeforeSecond = firstGone->load();
        });
    auto last = std::make_shared<Probe>(lastGone);
    server->post([probe = std::move(last), &order] { order.push_back(3); });
    server->runSync([] {});

    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(firstGoneBeforeSecond);
    // A runSync caller is let go only after every command posted before it is gone.
    EXPECT_TRUE(lastGone->load());
}

TEST_F(SocketServerTest, RunSyncOnTheNetworkThreadRunsInline)
{
    auto server = makeServer();
    bool innerRan = false;
    bool innerRanBeforeReturn = false;
    std::thread::id outerThread;
    std::thread::id innerThread;
    server->post(
        [&]
        {
            outerThread = std::this_thread::get_id();
            server->runSync(
                [&]
                {
                    innerRan = true;
                    innerThread = std::this_thread::get_id();
                });
            innerRanBeforeReturn = innerRan;
        });
    server->runSync([] {});
    EXPECT_TRUE(innerRanBeforeReturn);
    EXPECT_EQ(innerThread, outerThread);
}

TEST_F(SocketServerTest, RunSyncKeepsTheFunctionOnTheCallersThread)
{
    auto server = makeServer();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::thread::id destroyedOn;
    struct Marker
    {
        std::shared_ptr<std::atomic<bool>> flag;
        std::thread::id* where = nullptr;
        ~Marker()
        {
            if (flag)
            {
                *where = std::this_thread::get_id();
                flag->store(true);
            }
        }
    };
    {
        auto marker = std::make_shared<Marker>();
        marker->flag = gone;
        marker->where = &destroyedOn;
        server->runSync([held = std::move(marker)] {});
    }
    ASSERT_TRUE(gone->load());
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

} // namespace
} // namespace brovanelle
