// How soon what the sound server delivers reaches the capture's callback (and so the FIFO). A PulseAudio
// server of the benchmark's own plays a click every 100 ms into its default sink; the capture records
// the sink's monitor, and beside it a plain recorder does too, with the same stream (10 ms fragments,
// the latency adjusted to them), taking the data in libpulse's own thread the moment it comes. For every
// click, the time at which the capture handed it over minus the time at which the plain recorder had
// it: what the capture's own waiting adds to the server's delivery. A capture that woke every 5 ms to
// look would add up to 5 ms.
//
//   bench_capture_delay [--runs N]

#include "bench/BenchRuns.h"
#include "processor/capture/LoopbackCapture.h"
#include "tests/support/PulseServer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using brovanelle::bench::Figures;

constexpr double kRate = 48000.0;
constexpr std::uint64_t kClickEvery = 4800; // frames: 100 ms
constexpr float kClickLevel = 0.9f;
constexpr double kSeconds = 10.0;

// When each click arrived, in the order they came; a click lasts one sample.
struct Arrivals
{
    std::mutex mutex;
    std::vector<Clock::time_point> times;

    void take(const float* left, int frames, Clock::time_point at)
    {
        for (int i = 0; i < frames; ++i)
            if (left[i] > kClickLevel * 0.5f)
            {
                const std::lock_guard<std::mutex> hold(mutex);
                times.push_back(at);
            }
    }
};

void captured(void* user, const float* left, const float*, int frames)
{
    static_cast<Arrivals*>(user)->take(left, frames, Clock::now());
}

// A recorder of the sink's monitor on libpulse's threaded main loop.
class PlainRecorder
{
public:
    explicit PlainRecorder(Arrivals& into) : arrivals(into) {}
    ~PlainRecorder() { stop(); }

    bool start()
    {
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr)
            return false;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Brovanelle bench");
        if (context == nullptr || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop) < 0)
            return false;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;)
        {
            pa_threaded_mainloop_lock(loop);
            const auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY && stream == nullptr)
            {
                pa_sample_spec spec = {};
                spec.format = PA_SAMPLE_FLOAT32LE;
                spec.channels = 2;
                spec.rate = static_cast<std::uint32_t>(kRate);
                stream = pa_stream_new(context, "plain", &spec, nullptr);
                pa_buffer_attr buffer = {};
                buffer.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200000, &spec));
                buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
                buffer.tlength = buffer.prebuf = buffer.minreq = static_cast<std::uint32_t>(-1);
                pa_stream_set_read_callback(stream, &PlainRecorder::readable, this);
                pa_stream_connect_record(stream, "mix.monitor", &buffer, PA_STREAM_ADJUST_LATENCY);
            }
            const bool ready = stream != nullptr && pa_stream_get_state(stream) == PA_STREAM_READY;
            const bool failed = !PA_CONTEXT_IS_GOOD(state) ||
                                (stream != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)));
            pa_threaded_mainloop_unlock(loop);
            if (ready)
                return true;
            if (failed || Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the set-up, not a measurement
        }
    }

    void stop()
    {
        if (loop == nullptr)
            return;
        pa_threaded_mainloop_stop(loop);
        if (stream != nullptr)
        {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr)
        {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
        stream = nullptr;
        context = nullptr;
    }

private:
    static void readable(pa_stream* stream, std::size_t, void* user)
    {
        auto& self = *static_cast<PlainRecorder*>(user);
        const auto at = Clock::now();
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0)
        {
            if (data != nullptr)
            {
                const auto* samples = static_cast<const float*>(data);
                const int frames = static_cast<int>(bytes / (2 * sizeof(float)));
                self.left.resize(static_cast<std::size_t>(frames));
                for (int i = 0; i < frames; ++i)
                    self.left[static_cast<std::size_t>(i)] = samples[2 * i];
                self.arrivals.take(self.left.data(), frames, at);
            }
            pa_stream_drop(stream);
        }
    }

    Arrivals& arrivals;
    std::vector<float> left; // libpulse's thread only
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * double(values.size())))];
}

struct Run
{
    double p50 = 0.0, p99 = 0.0, largest = 0.0;
    std::size_t clicks = 0;
};

bool measure(Run& run)
{
    brovanelle::test::PulseServer pulse({"module-null-sink sink_name=mix rate=48000"});
    if (!pulse.setDefaultSink("mix"))
    {
        std::fprintf(stderr, "bench_capture_delay: the sound server did not start\n");
        return false;
    }
    brovanelle::test::TonePlayer clicks("mix", 2, kRate,
                                        [](int, std::uint64_t frame)
                                        { return frame % kClickEvery == 0 ? kClickLevel : 0.0f; });

    // The plain recorder: the same stream as the capture's (10 ms fragments, latency adjusted to them),
    // its data taken in libpulse's own thread the moment it is there.
    Arrivals reference, capture;
    PlainRecorder plain(reference);
    if (!clicks.isPlaying() || !plain.start())
    {
        std::fprintf(stderr, "bench_capture_delay: no recording: %s\n", clicks.error().c_str());
        return false;
    }

    LoopbackCapture loopback(&captured, &capture);
    std::string failure;
    const bool started = loopback.start(failure);
    if (started)
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    loopback.stop();
    plain.stop();
    if (!started)
    {
        std::fprintf(stderr, "bench_capture_delay: the capture did not start: %s\n", failure.c_str());
        return false;
    }

    // Both saw the same clicks; the capture started later, so its first clicks are the reference's
    // that came after the capture's first one, matched by their distance from each other.
    std::vector<double> delays;
    const auto& ours = capture.times;
    const auto& theirs = reference.times;
    std::size_t j = 0;
    for (const auto at : ours)
    {
        while (j < theirs.size() && theirs[j] + std::chrono::milliseconds(50) < at)
            ++j;
        if (j == theirs.size())
            break;
        delays.push_back(std::chrono::duration<double, std::milli>(at - theirs[j]).count());
        ++j;
    }
    run.clicks = delays.size();
    run.p50 = percentile(delays, 0.5);
    run.p99 = percentile(delays, 0.99);
    run.largest = delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end());
    return run.clicks > 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = brovanelle::bench::runsFromArguments(argc, argv);
    if (runs == 0)
        return brovanelle::bench::usage(argv[0]);
    Figures p50, p99, largest, clicks;
    for (int r = 0; r < runs; ++r)
    {
        Run run;
        if (!measure(run))
            continue;
        p50.add(run.p50);
        p99.add(run.p99);
        largest.add(run.largest);
        clicks.add(double(run.clicks));
    }
    std::printf("the capture's callback after a plain recorder of the same monitor, per click, ms");
    if (runs > 1)
        std::printf(" (min / median / max of %d runs)", runs);
    std::printf("\n%-40s %-24s %s\n", "figure", "measured", "goal");
    std::printf("%-40s %-24s %s\n", "p50", p50.format("%.2f").c_str(), "-");
    std::printf("%-40s %-24s %s\n", "p99", p99.format("%.2f").c_str(), "<= 10");
    std::printf("%-40s %-24s %s\n", "largest", largest.format("%.2f").c_str(), "-");
    std::printf("%-40s %-24s\n", "clicks", clicks.format("%.0f").c_str());
    int met = 0;
    if (!p99.values.empty())
    {
        auto sorted = p99.values;
        std::sort(sorted.begin(), sorted.end());
        met = sorted[sorted.size() / 2] <= 10.0 ? 1 : 0;
    }
    std::printf("\ngoals: %d met, %d missed\n", met, 1 - met);
    return 0;
}
