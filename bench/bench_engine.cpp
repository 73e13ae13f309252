// The stream engine at work over loopback with simulated phones:
//   - the network thread's CPU time per second (read from the thread's own CPU clock) for 0, 1 and 8
//     listening phones, with a stereo 44.1 kHz source converted to 48 kHz and a 7.1.4 48 kHz source
//     sent as float;
//   - the floor the loopback itself sets for the cases with phones: a thread that does nothing but send
//     packets of the same size over plain TCP (no TLS, no engine) to as many readers that sleep between
//     packets, as the simulated phones do, and sleeps itself between rounds; on loopback each send
//     also pays for the reader's receive and wake-up. The engine's ratio to it is taken in the same run;
//   - the latency from a frame written into the FIFO to a phone receiving the packet that holds it
//     (median and 99th percentile, 8 phones). The marker frames lie 241 frames apart, which shares no
//     factor with the 480-frame packet, so they fall on every position in the packet in turn.
// Each row prints its goal beside it, met or missed by the median of the runs, and how often the
// network thread went to sleep and was woken (its voluntary context switches per second). The network
// thread's goal with phones is at most 1.5 times the floor in the same run. The source writes in real time,
// as the processor would, so each figure takes a few seconds. `--only TEXT` measures only the cases whose
// name holds TEXT ("latency" names the latency case).
//
//   bench_engine [--runs N] [--only TEXT]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchRuns.h"
#include "bench/RealTimeSource.h"
#include "engine/audio/AudioFifo.h"
#include "engine/server/SocketServer.h"
#include "engine/server/StreamServer.h"
#include "engine/server/StreamServerImpl.h"
#include "engine/wire/MessageCodec.h"
#include "engine/wire/WireFormat.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TempDir.h"

namespace
{

using namespace brovanelle;
using Clock = std::chrono::steady_clock;

using bench::Source;

using bench::Figures;

constexpr std::uint64_t kMarkerSpacing = 241;
constexpr std::uint64_t kPacketFrames = 480;

struct Run
{
    double cpuMsPerSecond = 0;
    double wakesPerSecond = 0;
    std::vector<double> latenciesMs;
    std::size_t positionsCovered = 0; // distinct positions in the packet of the markers received
    std::uint64_t packetsDropped = 0;
};

double secondsOn(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// How often the thread has gone to sleep of its own accord so far (each such sleep ends in a wake-up).
double voluntarySwitches(pid_t thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(key.size()));
    return NAN;
}

// One server, `phoneCount` listening phones each read by its own thread, for `seconds`; empty when the
// server or a phone did not come up.
std::optional<Run> measure(double sourceRate, std::uint64_t channels, std::size_t phoneCount, double seconds,
                           bool latency)
{
    test::TempDir dir;
    AudioFifo fifo;
    StreamServer::Config config;
    config.name = "Bench";
    config.advertise = false;
    config.sourceRate = sourceRate;
    config.storePath = dir.file("pairing");
    std::shared_ptr<StreamServer::Impl> engine = makeSocketServer(&fifo, std::move(config));
    StreamServer::Impl* network = engine.get(); // the facade owns it; used only while the facade lives
    StreamServer server(std::move(engine));
    if (!server.start())
    {
        std::fprintf(stderr, "the server did not start\n");
        return std::nullopt;
    }
    auto source = std::make_unique<Source>(fifo, sourceRate, channels, latency ? kMarkerSpacing : 0);

    std::vector<std::unique_ptr<test::SimulatedPhone>> phones;
    server.openPairing();
    for (std::size_t i = 0; i < phoneCount; ++i)
    {
        std::optional<test::PairingUri> uri;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // The token is replaced by each pairing; the status shows the fresh one by the time PAIRED arrives.
        while (!uri && Clock::now() < deadline)
        {
            uri = test::parsePairingUri(server.status().pairing.qrText);
            if (!uri)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto phone = std::make_unique<test::SimulatedPhone>("bench " + std::to_string(i),
                                                            kCapabilityMultichannel | kCapabilityInt24);
        phone->decodeSamples = latency;
        if (!uri || !phone->connect(uri->port, &uri->fingerprint) || !phone->hello() ||
            phone->pairByToken(uri->token).kind != test::PairOutcome::paired || !phone->listen(0))
        {
            std::fprintf(stderr, "phone %zu could not listen\n", i);
            return std::nullopt;
        }
        phones.push_back(std::move(phone));
    }

    std::atomic<bool> quit{false};
    std::mutex latencyMutex;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> received;
    std::vector<std::thread> readers;
    for (auto& phone : phones)
    {
        readers.emplace_back(
            [&, p = phone.get()]
            {
                while (!quit.load())
                {
                    auto frame = p->receive(std::chrono::milliseconds(50));
                    if (!frame || frame->type != MessageType::audio)
                    {
                        p->audio.clear();
                        continue;
                    }
                    const auto at = Clock::now();
                    const test::ReceivedAudio& packet = p->audio.back();
                    for (std::size_t f = 0; latency && f < packet.header.frames; ++f)
                    {
                        const float* s = packet.samples.data() + f * packet.channels;
                        if (s[0] > 0.9f)
                        {
                            std::lock_guard<std::mutex> lock(latencyMutex);
                            received.emplace_back(std::uint64_t(std::lround(s[1] * 65536.0f)), at);
                        }
                    }
                    p->audio.clear();
                    p->statuses.clear();
                    p->pings.clear();
                    p->pingTimes.clear();
                }
            });
    }

    // The network thread's own CPU clock, read from here: no command wakes it while it is measured.
    pthread_t networkThread{};
    pid_t networkTid = 0;
    network->runSync(
        [&]
        {
            networkThread = pthread_self();
            networkTid = gettid();
        });
    clockid_t networkClock{};
    if (pthread_getcpuclockid(networkThread, &networkClock) != 0)
    {
        std::fprintf(stderr, "no CPU clock for the network thread\n");
        return std::nullopt;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpuStart = secondsOn(networkClock);
    const double switchesStart = voluntarySwitches(networkTid);
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpuEnd = secondsOn(networkClock);
    const double switchesEnd = voluntarySwitches(networkTid);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();

    Run run;
    run.cpuMsPerSecond = (cpuEnd - cpuStart) / wall * 1000.0;
    run.wakesPerSecond = (switchesEnd - switchesStart) / wall;
    quit.store(true);
    for (auto& t : readers)
        t.join();
    const auto markers = source->markers();
    std::set<std::uint64_t> positions;
    for (const auto& [id, at] : received)
    {
        const auto found = markers.find(id);
        if (found == markers.end())
            continue;
        run.latenciesMs.push_back(std::chrono::duration<double, std::milli>(at - found->second).count());
        positions.insert(id * kMarkerSpacing % kPacketFrames);
    }
    run.positionsCovered = positions.size();
    run.packetsDropped = server.status().packetsDropped;
    source.reset();
    return run;
}

// Bytes of one AUDIO packet of `channels` float channels as it leaves TLS: the frame and, per record of
// at most 16 KiB, the record's header, content type and tag.
std::size_t packetBytesOnTheWire(std::uint64_t channels)
{
    std::vector<float> samples(kPacketFrames * channels, 0.25f);
    std::vector<std::uint8_t> frame;
    encodeAudioFloat(frame, 1, AudioHeader{0, 0, static_cast<std::uint16_t>(kPacketFrames)},
                     static_cast<std::uint8_t>(channels), samples.data());
    const std::size_t records = (frame.size() + 16383) / 16384;
    return frame.size() + records * (5 + 1 + 16);
}

// CPU ms per second of a thread that sends `bytes` to each of `readers` loopback sockets every 10 ms and
// sleeps in between, while each reader sleeps in poll until its bytes come; NAN when a socket failed.
double plainSendsFloor(std::size_t readers, std::size_t bytes, double seconds)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (listener >= 0)
            ::close(listener);
        return NAN;
    }
    std::vector<int> senders, receivers;
    for (std::size_t i = 0; i < readers; ++i)
    {
        const int receiver = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiver < 0 || ::connect(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            break;
        const int sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sender < 0)
            break;
        // As the engine sets its sockets.
        const int one = 1;
        ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        receivers.push_back(receiver);
        senders.push_back(sender);
    }
    ::close(listener);
    std::atomic<bool> quit{false};
    std::vector<std::thread> threads;
    for (const int receiver : receivers)
        threads.emplace_back(
            [&quit, receiver]
            {
                std::vector<std::uint8_t> buffer(65536);
                while (!quit.load())
                {
                    pollfd ready{receiver, POLLIN, 0};
                    if (::poll(&ready, 1, 50) > 0 && ::read(receiver, buffer.data(), buffer.size()) <= 0)
                        return;
                }
            });
    double msPerSecond = NAN;
    if (receivers.size() == readers)
    {
        const std::vector<std::uint8_t> packet(bytes, 1);
        const auto start = Clock::now();
        const double cpuStart = secondsOn(CLOCK_THREAD_CPUTIME_ID);
        const int rounds = static_cast<int>(seconds * 100.0);
        for (int round = 1; round <= rounds; ++round)
        {
            for (const int sender : senders)
                ::send(sender, packet.data(), packet.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * round);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        msPerSecond = (secondsOn(CLOCK_THREAD_CPUTIME_ID) - cpuStart) / wall * 1000.0;
    }
    quit.store(true);
    for (const int sender : senders)
        ::shutdown(sender, SHUT_RDWR);
    for (auto& t : threads)
        t.join();
    for (const int fd : senders)
        ::close(fd);
    for (const int fd : receivers)
        ::close(fd);
    return msPerSecond;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// The network thread may cost this many times the loopback's floor.
constexpr double kGoalTimesFloor = 1.5;

struct CpuRow
{
    const char* name;
    double sourceRate;
    std::uint64_t channels;
    std::size_t phones;
    double goalMsPerSecond; // 0: none
    Figures cpu, wakes, dropped, floor, ratio;
};

std::string goalText(const char* relation, double limit)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s %g", relation, limit);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    std::string only;
    const int runs = bench::runsFromArguments(argc, argv, &only);
    if (runs == 0)
        return bench::usage(argv[0], true);
    const auto chosen = [&](const std::string& name) { return name.find(only) != std::string::npos; };
    const bool latencyChosen = chosen("latency");

    CpuRow rows[] = {
        {"sharing, no phone listening, stereo 44.1 kHz", 44100.0, 2, 0, 1.0, {}, {}, {}, {}, {}},
        {"sharing, no phone listening, 7.1.4 48 kHz", 48000.0, 12, 0, 1.0, {}, {}, {}, {}, {}},
        {"1 phone, stereo, 44.1 kHz source", 44100.0, 2, 1, 0.0, {}, {}, {}, {}, {}},
        {"1 phone, 7.1.4 float, 48 kHz source", 48000.0, 12, 1, 0.0, {}, {}, {}, {}, {}},
        {"8 phones, stereo, 44.1 kHz source", 44100.0, 2, 8, 20.0, {}, {}, {}, {}, {}},
        {"8 phones, 7.1.4 float, 48 kHz source", 48000.0, 12, 8, 25.0, {}, {}, {}, {}, {}},
    };
    Figures p50, p99, samples, covered, latencyDropped;
    for (int r = 0; r < runs; ++r)
    {
        for (CpuRow& row : rows)
        {
            if (!chosen(row.name))
                continue;
            const auto run = measure(row.sourceRate, row.channels, row.phones, 3.0, false);
            if (!run)
                return 1;
            row.cpu.add(run->cpuMsPerSecond);
            row.wakes.add(run->wakesPerSecond);
            row.dropped.add(double(run->packetsDropped));
            if (row.phones == 0)
                continue;
            const double floor = plainSendsFloor(row.phones, packetBytesOnTheWire(row.channels), 3.0);
            row.floor.add(floor);
            row.ratio.add(run->cpuMsPerSecond / floor);
        }
        if (!latencyChosen)
            continue;
        const auto run = measure(48000.0, 2, 8, 5.0, true);
        if (!run)
            return 1;
        p50.add(percentile(run->latenciesMs, 0.5));
        p99.add(percentile(run->latenciesMs, 0.99));
        samples.add(double(run->latenciesMs.size()));
        covered.add(double(run->positionsCovered));
        latencyDropped.add(double(run->packetsDropped));
    }

    bench::Goals goals;
    std::printf("network thread CPU, ms per second");
    if (runs > 1)
        std::printf(" (min / median / max of %d runs)", runs);
    std::printf("\n%-46s %-24s %-20s %-12s %s\n", "case", "cpu ms/s", "wake-ups/s", "dropped", "goal");
    for (const CpuRow& row : rows)
    {
        if (!chosen(row.name))
            continue;
        const std::string goal =
            row.goalMsPerSecond > 0.0
                ? goals.atMost(row.cpu, row.goalMsPerSecond, goalText("<=", row.goalMsPerSecond).c_str())
                : "-";
        std::printf("%-46s %-24s %-20s %-12s %s\n", row.name, row.cpu.format("%.2f").c_str(),
                    row.wakes.format("%.0f").c_str(), row.dropped.format("%.0f").c_str(), goal.c_str());
    }

    std::printf(
        "\nthe loopback's floor: plain TCP sends of the same packets to sleeping readers, 100 a second"
        " to each\n%-46s %-24s %-24s %s\n",
        "case", "ms/s", "engine / floor", "goal");
    for (const CpuRow& row : rows)
        if (chosen(row.name) && row.phones > 0)
            std::printf(
                "%-46s %-24s %-24s %s\n", row.name, row.floor.format("%.2f").c_str(),
                row.ratio.format("%.2f").c_str(),
                goals.atMost(row.ratio, kGoalTimesFloor, goalText("<=", kGoalTimesFloor).c_str()).c_str());
    if (latencyChosen)
    {
        std::printf("\nFIFO write -> phone receipt, 8 phones, stereo 48 kHz, markers every %llu frames\n",
                    static_cast<unsigned long long>(kMarkerSpacing));
        std::printf("%-46s %-24s %s\n", "p50 ms", p50.format("%.2f").c_str(),
                    goals.atMost(p50, 6.5, "<= 6.5").c_str());
        std::printf("%-46s %-24s %s\n", "p99 ms", p99.format("%.2f").c_str(),
                    goals.atMost(p99, 11.0, "<= 11").c_str());
        std::printf("%-46s %-24s\n", "markers received", samples.format("%.0f").c_str());
        std::printf("%-46s %-24s %s\n", "positions in the 480-frame packet sampled",
                    covered.format("%.0f").c_str(), goals.atLeast(covered, 480.0, "480").c_str());
        std::printf("%-46s %-24s\n", "packets dropped", latencyDropped.format("%.0f").c_str());
    }
    goals.print();
    return 0;
}
