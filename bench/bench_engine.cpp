// The stream engine at work over loopback with simulated phones:
//   - the network thread's CPU time per second of audio, for 0, 1 and 8 listening phones at 2 and 12
//     channels, with a 44.1 kHz source converted to 48 kHz;
//   - the latency from a frame written into the FIFO to a phone receiving the packet that holds it
//     (median and 99th percentile, 8 phones).
// The source writes in real time, as the processor would, so each figure takes a few seconds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/AudioFifo.h"
#include "engine/server/SocketServer.h"
#include "engine/server/StreamServer.h"
#include "engine/server/StreamServerImpl.h"
#include "engine/wire/WireFormat.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TempDir.h"

namespace
{

using namespace brovanelle;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBlock = 48; // frames per source write, about 1 ms

// Writes blocks into the FIFO at the source rate. A marker frame every `markerEvery` frames carries 1.0
// in channel 0 and its number in channel 1, and its write time is kept.
class Source
{
public:
    Source(AudioFifo& target, double sourceRate, std::uint64_t channelCount, std::uint64_t markerEvery)
        : fifo(target), rate(sourceRate), channels(channelCount), every(markerEvery)
    {
        fifo.setFormat(channels, channels == 12 ? LayoutId::surround714 : LayoutId::stereo);
        thread = std::thread([this] { run(); });
    }
    ~Source()
    {
        quit.store(true);
        thread.join();
    }

    std::map<std::uint64_t, Clock::time_point> markers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

private:
    void run()
    {
        std::vector<std::vector<float>> buffers(channels, std::vector<float>(kBlock));
        std::vector<const float*> pointers(channels);
        for (std::uint64_t c = 0; c < channels; ++c)
            pointers[c] = buffers[c].data();
        const auto start = Clock::now();
        std::uint64_t frame = 0;
        while (!quit.load())
        {
            std::uint64_t marker = 0;
            bool hasMarker = false;
            for (std::uint64_t i = 0; i < kBlock; ++i, ++frame)
            {
                const bool isMarker = every > 0 && frame % every == 0;
                for (std::uint64_t c = 0; c < channels; ++c)
                    buffers[c][i] = 0.25f * float(std::sin(2.0 * M_PI * (200.0 + 50.0 * c) * frame / rate));
                if (isMarker)
                {
                    marker = frame / every;
                    buffers[0][i] = 1.0f;
                    buffers[1][i] = float(marker % 65536) / 65536.0f;
                    hasMarker = true;
                }
            }
            fifo.write(pointers.data(), channels, kBlock);
            if (hasMarker)
            {
                std::lock_guard<std::mutex> lock(mutex);
                written[marker % 65536] = Clock::now();
            }
            std::this_thread::sleep_until(start + std::chrono::duration<double>(double(frame) / rate));
        }
    }

    AudioFifo& fifo;
    const double rate;
    const std::uint64_t channels;
    const std::uint64_t every;
    std::atomic<bool> quit{false};
    std::mutex mutex;
    std::map<std::uint64_t, Clock::time_point> written;
    std::thread thread;
};

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Run
{
    double cpuPerAudioSecond = 0;
    std::vector<double> latenciesMs;
    std::uint64_t packetsDropped = 0;
};

// One server, `phoneCount` listening phones each read by its own thread, for `seconds` of audio.
Run measure(double sourceRate, std::uint64_t channels, std::size_t phoneCount, double seconds, bool latency)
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
    Run run;
    if (!server.start())
    {
        std::fprintf(stderr, "the server did not start\n");
        return run;
    }
    auto source = std::make_unique<Source>(fifo, sourceRate, channels, latency ? 4800 : 0);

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
            return run;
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

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpuStart = 0;
    network->runSync([&] { cpuStart = threadCpuSeconds(); });
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpuEnd = 0;
    network->runSync([&] { cpuEnd = threadCpuSeconds(); });
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    run.cpuPerAudioSecond = (cpuEnd - cpuStart) / wall;

    quit.store(true);
    for (auto& t : readers)
        t.join();
    const auto markers = source->markers();
    for (const auto& [id, at] : received)
    {
        const auto found = markers.find(id);
        if (found != markers.end())
            run.latenciesMs.push_back(std::chrono::duration<double, std::milli>(at - found->second).count());
    }
    run.packetsDropped = server.status().packetsDropped;
    source.reset();
    return run;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace

int main()
{
    std::printf("network thread CPU per second of audio, 44100 -> 48000 Hz\n");
    std::printf("%8s %8s %14s %10s\n", "phones", "channels", "cpu ms/s", "dropped");
    // No phone: the floor of the loop itself, its 5 ms passes and ticks.
    for (const std::size_t phones : {std::size_t(0), std::size_t(1), std::size_t(8)})
        for (const std::uint64_t channels : {std::uint64_t(2), std::uint64_t(12)})
        {
            const Run run = measure(44100.0, channels, phones, 3.0, false);
            std::printf("%8zu %8llu %14.2f %10llu\n", phones, static_cast<unsigned long long>(channels),
                        run.cpuPerAudioSecond * 1000.0, static_cast<unsigned long long>(run.packetsDropped));
        }
    const Run run = measure(48000.0, 2, 8, 5.0, true);
    std::printf("\nlatency FIFO write -> phone receives the packet, 8 phones, 48000 Hz stereo, %zu samples\n",
                run.latenciesMs.size());
    std::printf("median %.2f ms, p99 %.2f ms\n", percentile(run.latenciesMs, 0.5),
                percentile(run.latenciesMs, 0.99));
    return 0;
}
