// How far away a phone may be: a 7.1.4 float stream at 48 kHz (about 2.3 MB/s) to one phone over a link
// that holds every IP packet for half a round trip in each direction, for round trips from 0 to 200 ms.
// For each round trip:
//   - the engine itself with its simulated phone at the far end: packets it dropped for the phone (more
//     than 200 ms queued), phones it closed as stale (a buffer unsent for 500 ms), the most audio it had
//     queued, and the packets missing from the numbers the phone received;
//   - in the same run, a plain TCP sender of the same packets whose socket has a fixed 32 KiB kernel send
//     buffer, as the engine's sockets had before: the most it had to queue itself, in ms of audio, and how
//     many packets the engine's 200 ms rule would have dropped.
// A round trip is survived when nothing is dropped, nothing closed as stale and no packet is missing; the
// goal is to survive 30 ms, the round trip of a busy Wi-Fi link.
//
// The link lives in two network namespaces of the program's own (tests/support/DelayedLink), so it needs
// root; without it the program says so and ends.
//
//   bench_send_buffer [--runs N] [--only TEXT]      (TEXT matched against "30 ms" and the like)

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/BenchRuns.h"
#include "bench/RealTimeSource.h"
#include "engine/audio/AudioFifo.h"
#include "engine/server/StreamServer.h"
#include "engine/wire/MessageCodec.h"
#include "engine/wire/WireFormat.h"
#include "tests/support/DelayedLink.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TempDir.h"

namespace
{

using namespace brovanelle;
using Clock = std::chrono::steady_clock;
using bench::Figures;

constexpr std::uint64_t kChannels = 12;
constexpr std::uint64_t kPacketFrames = 480;
constexpr double kPacketMs = 10.0;
constexpr double kMaxQueueMs = 200.0;
constexpr double kSeconds = 5.0;
constexpr int kOldSendBuffer = 32768;

// One 7.1.4 float AUDIO packet as it leaves TLS (two records of at most 16 KiB).
std::size_t packetBytes()
{
    std::vector<float> samples(kPacketFrames * kChannels, 0.25f);
    std::vector<std::uint8_t> frame;
    encodeAudioFloat(frame, 1, AudioHeader{0, 0, static_cast<std::uint16_t>(kPacketFrames)},
                     static_cast<std::uint8_t>(kChannels), samples.data());
    return frame.size() + (frame.size() + 16383) / 16384 * (5 + 1 + 16);
}

struct PlainRun
{
    double mostQueuedMs = 0;
    std::uint64_t wouldDrop = 0;
};

// A plain sender with a 32 KiB send buffer: one packet every 10 ms, what the socket does not take queued
// in its own memory and written whenever the socket has room, a packet dropped instead while more than
// 200 ms are queued (the engine's rule).
std::optional<PlainRun> plainSender(test::DelayedLink& link)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, test::DelayedLink::kNearAddress, &address.sin_addr);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    const int receiver = link.inFar([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (receiver < 0 || ::connect(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    const int sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    if (sender < 0)
        return std::nullopt;
    const int one = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &kOldSendBuffer, sizeof kOldSendBuffer);

    std::atomic<bool> quit{false};
    std::thread reader(
        [&]
        {
            std::vector<std::uint8_t> buffer(1 << 20);
            while (!quit.load())
            {
                pollfd ready{receiver, POLLIN, 0};
                if (::poll(&ready, 1, 50) > 0 && ::read(receiver, buffer.data(), buffer.size()) <= 0)
                    return;
            }
        });

    const std::vector<std::uint8_t> packet(packetBytes(), 7);
    std::deque<std::size_t> queued; // bytes still to write of each queued packet
    // Writes what the socket takes now, as the engine's transport does whenever the socket has room.
    const auto writeQueued = [&]
    {
        while (!queued.empty())
        {
            const std::size_t offset = packet.size() - queued.front();
            const ssize_t n = ::send(sender, packet.data() + offset, queued.front(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            queued.front() -= static_cast<std::size_t>(n);
            if (queued.front() == 0)
                queued.pop_front();
        }
    };
    PlainRun run;
    const auto start = Clock::now();
    const int rounds = static_cast<int>(kSeconds * 1000.0 / kPacketMs);
    for (int round = 1; round <= rounds; ++round)
    {
        writeQueued();
        const double queuedMs = static_cast<double>(queued.size()) * kPacketMs;
        run.mostQueuedMs = std::max(run.mostQueuedMs, queuedMs);
        if (queuedMs > kMaxQueueMs)
            ++run.wouldDrop;
        else
            queued.push_back(packet.size());
        writeQueued();
        // Until the next packet: more of the queue whenever the socket has room for it.
        const auto next = start + std::chrono::microseconds(10000) * round;
        for (auto now = Clock::now(); now < next && !queued.empty(); now = Clock::now())
        {
            pollfd writable{sender, POLLOUT, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            if (::poll(&writable, 1, static_cast<int>(left) + 1) > 0)
                writeQueued();
        }
        std::this_thread::sleep_until(next);
    }
    quit.store(true);
    ::shutdown(sender, SHUT_RDWR);
    reader.join();
    ::close(sender);
    ::close(receiver);
    return run;
}

struct EngineRun
{
    std::uint64_t dropped = 0;
    std::uint64_t stale = 0;
    double mostQueuedMs = 0;
    std::uint64_t received = 0;
    std::uint64_t missing = 0; // gaps in the packet numbers the phone received
};

// The engine streaming 7.1.4 float to one phone at the far end of the link for kSeconds.
std::optional<EngineRun> engineStream(test::DelayedLink& link)
{
    test::TempDir dir;
    AudioFifo fifo;
    StreamServer::Config config;
    config.name = "Study";
    config.advertise = false;
    config.storePath = dir.file("pairing");
    StreamServer server(&fifo, std::move(config));
    if (!server.start())
        return std::nullopt;
    bench::Source source(fifo, 48000.0, kChannels, 0);
    server.openPairing();
    std::optional<test::PairingUri> uri;
    for (const auto deadline = Clock::now() + std::chrono::seconds(5); !uri && Clock::now() < deadline;)
    {
        uri = test::parsePairingUri(server.status().pairing.qrText);
        if (!uri)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    test::SimulatedPhone phone("far phone", kCapabilityMultichannel);
    phone.decodeSamples = false;
    phone.host = test::DelayedLink::kNearAddress;
    std::string error;
    if (!uri || !link.inFar([&] { return phone.connect(uri->port, &uri->fingerprint, &error); }) ||
        !phone.hello(&error) || phone.pairByToken(uri->token).kind != test::PairOutcome::paired ||
        !phone.listen(0, std::chrono::milliseconds(10000)))
    {
        std::fprintf(stderr, "the phone could not listen: %s\n", error.c_str());
        return std::nullopt;
    }

    const StreamServer::Status before = server.status();
    std::atomic<bool> quit{false};
    EngineRun run;
    std::uint64_t lastNumber = 0;
    bool first = true;
    std::thread reader(
        [&]
        {
            while (!quit.load())
            {
                const auto frame = phone.receive(std::chrono::milliseconds(50));
                if (phone.isClosed())
                    return;
                if (!frame || frame->type != MessageType::audio)
                    continue;
                const std::uint64_t number = phone.audio.back().header.packetNumber;
                if (!first && number > lastNumber + 1)
                    run.missing += number - lastNumber - 1;
                first = false;
                lastNumber = number;
                ++run.received;
                phone.audio.clear();
                phone.statuses.clear();
            }
        });
    const auto end = Clock::now() + std::chrono::duration<double>(kSeconds);
    while (Clock::now() < end)
    {
        run.mostQueuedMs = std::max(run.mostQueuedMs, server.status().maxQueuedMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const StreamServer::Status after = server.status();
    quit.store(true);
    reader.join();
    run.dropped = after.packetsDropped - before.packetsDropped;
    run.stale = after.staleDisconnects - before.staleDisconnects;
    return run;
}

// The round trip of a busy Wi-Fi link, which a 7.1.4 float stream must survive.
constexpr int kGoalRoundTripMs = 30;

struct Row
{
    int roundTripMs;
    Figures plainQueued, plainDrops, dropped, stale, queued, missing;
    Figures survived; // 1 when the engine dropped nothing, closed nothing and no packet was missing
};

} // namespace

int main(int argc, char** argv)
{
    std::string only;
    const int runs = bench::runsFromArguments(argc, argv, &only);
    if (runs == 0)
        return bench::usage(argv[0], true);
    std::string error;
    const auto link = test::DelayedLink::make(&error);
    if (!link)
    {
        std::fprintf(stderr, "skipped: no delayed link (%s)\n", error.c_str());
        bench::Goals().print(); // nothing measured: the goal is neither met nor missed
        return 0;
    }

    std::vector<Row> rows;
    for (const int ms : {0, 10, 20, 30, 40, 60, 100, 150, 200})
        if ((std::to_string(ms) + " ms").find(only) != std::string::npos)
            rows.push_back(Row{ms, {}, {}, {}, {}, {}, {}, {}});
    for (int r = 0; r < runs; ++r)
    {
        for (Row& row : rows)
        {
            link->setOneWayDelay(std::chrono::microseconds(row.roundTripMs * 500));
            const auto plain = plainSender(*link);
            const auto engine = engineStream(*link);
            if (!plain || !engine)
            {
                std::fprintf(stderr, "the %d ms round trip could not be measured\n", row.roundTripMs);
                return 1;
            }
            row.plainQueued.add(plain->mostQueuedMs);
            row.plainDrops.add(static_cast<double>(plain->wouldDrop));
            row.dropped.add(static_cast<double>(engine->dropped));
            row.stale.add(static_cast<double>(engine->stale));
            row.queued.add(engine->mostQueuedMs);
            row.missing.add(static_cast<double>(engine->missing));
            row.survived.add(engine->dropped == 0 && engine->stale == 0 && engine->missing == 0 ? 1.0 : 0.0);
        }
    }

    std::printf("7.1.4 float at 48 kHz (%.2f MB/s) to one phone, %.0f s per round trip",
                packetBytes() * 100 / 1e6, kSeconds);
    if (runs > 1)
        std::printf(" (min / median / max of %d runs)", runs);
    std::printf("\n%-11s | %-34s | %s\n", "", "plain sender, 32 KiB send buffer", "the engine");
    std::printf("%-11s | %-16s %-17s | %-16s %-12s %-16s %-16s | %s\n", "round trip", "most queued ms",
                "would drop", "dropped", "stale", "most queued ms", "packets missing", "goal");
    bench::Goals goals;
    for (const Row& row : rows)
    {
        const std::string goal =
            row.roundTripMs == kGoalRoundTripMs ? goals.holds(row.survived, "survived") : "-";
        std::printf("%-11s | %-16s %-17s | %-16s %-12s %-16s %-16s | %s\n",
                    (std::to_string(row.roundTripMs) + " ms").c_str(), row.plainQueued.format("%.0f").c_str(),
                    row.plainDrops.format("%.0f").c_str(), row.dropped.format("%.0f").c_str(),
                    row.stale.format("%.0f").c_str(), row.queued.format("%.0f").c_str(),
                    row.missing.format("%.0f").c_str(), goal.c_str());
    }
    goals.print();
    return 0;
}
