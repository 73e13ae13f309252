#include "processor/capture/LoopbackCapture.h"

#include "processor/capture/DownMix.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

using brovanelle::platform::DeviceCheck;
using brovanelle::platform::LoopbackBackend;
using brovanelle::platform::LoopbackPacket;
using brovanelle::platform::MixFormat;
using brovanelle::platform::PacketResult;
using brovanelle::platform::SampleFormat;
using brovanelle::platform::SystemCode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace
{
constexpr auto kStartWait = 5s;
constexpr auto kPass = LoopbackBackend::kPass;
constexpr auto kRetryAfter = 500ms;
constexpr double kSilenceAfterSeconds = 0.03;
constexpr auto kDeviceCheckEvery = 1s;
// The audio system has stopped answering once a device check has waited this long for its answer and
// nothing else (audio, an earlier answer) has come from it for kSilentLimit: the session says so, and
// goes on filling silence until the answer comes.
constexpr auto kAnswerLimit = 500ms;
constexpr auto kSilentLimit = 1s;
// One silence fill covers at most this much time: after a longer stall (the computer slept, the thread
// was held up) the rest is left out rather than sent as one burst that the FIFO cannot take.
constexpr double kMaxSilenceSeconds = 0.2;

const char* const kNoDevice = "No audio output device is available.";
const char* const kUnsupported = "The output device uses an unsupported format.";
const char* const kNoResponse = "The audio device didn't respond.";
const char* const kStalled = "The audio device stopped responding.";

double secondsBetween(Clock::time_point earlier, Clock::time_point later)
{
    return std::chrono::duration<double>(later - earlier).count();
}

// How long a pass may wait for audio: until a silence fill or the next device check is due (a
// check under way is answered into the wait), and at least a millisecond.
std::chrono::microseconds untilDue(Clock::time_point now, Clock::time_point lastData,
                                   Clock::time_point lastCheck, bool asking)
{
    constexpr auto justPast = 1ms; // the fill and the check come once their time is over, not at it
    auto due =
        lastData +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSilenceAfterSeconds)) +
        justPast;
    if (!asking)
        due = std::min(due, lastCheck + kDeviceCheckEvery + justPast);
    return std::max<std::chrono::microseconds>(
        std::chrono::duration_cast<std::chrono::microseconds>(due - now), 1ms);
}

// Ends the backend's session on every way out of a session.
struct SessionEnd
{
    LoopbackBackend& backend;
    ~SessionEnd() { backend.endSession(); }
};
} // namespace

struct LoopbackCapture::State
{
    CaptureCallback callback = nullptr;
    void* user = nullptr;
    std::thread thread; // started and joined on the owner's thread
    // Cleared by stop, or by the capture thread when its first open failed.
    std::atomic<bool> running{false};
    std::atomic<double> sampleRate{48000.0}; // written by the capture thread alone once it runs

    // The first open's report, from the capture thread to start.
    std::mutex reportMutex;
    std::condition_variable reportSignal;
    bool reported = false;
    bool ok = false;
    std::string errorMessage;

    BackendFactory makeBackend;

    mutable std::mutex sessionErrorMutex;
    std::string sessionError; // guarded by sessionErrorMutex

    // The capture thread's backend while it lives, for stop to wake its wait.
    std::mutex backendMutex;
    LoopbackBackend* backend = nullptr; // guarded by backendMutex

    // All three fields change under reportMutex, so start can't see `reported` set beside the `ok`
    // or the text of an earlier run.
    void reportStart(bool succeeded, const std::string& text)
    {
        const std::lock_guard<std::mutex> hold(reportMutex);
        reported = true;
        ok = succeeded;
        errorMessage = text;
        reportSignal.notify_all();
    }

    void setSessionError(const std::string& text)
    {
        const std::lock_guard<std::mutex> hold(sessionErrorMutex);
        sessionError = text;
    }

    void setBackend(LoopbackBackend* current)
    {
        const std::lock_guard<std::mutex> hold(backendMutex);
        backend = current;
    }

    void wakeBackend()
    {
        const std::lock_guard<std::mutex> hold(backendMutex);
        if (backend != nullptr)
            backend->wake();
    }
};

namespace
{
using State = LoopbackCapture::State;

// Capture thread only: what one session converts and hands over.
class SessionOutput
{
public:
    SessionOutput(State& captureState, const MixFormat& format)
        : state(captureState), mix(format), frameBytes(format.frameBytes),
          left(LoopbackCapture::kMaxChunkFrames, 0.0f), right(LoopbackCapture::kMaxChunkFrames, 0.0f)
    {
    }

    // Hands over `frames` frames in chunks of at most 4096: converted from `data`, or silence when
    // there is no data or the device marked it silent.
    void pushChunks(const std::uint8_t* data, std::int64_t frames, bool silent)
    {
        // 9600 frames go out as 4096, 4096 and 1408. With 0 frames the callback isn't called at
        // all, which keeps its promise of at least one frame.
        while (frames > 0)
        {
            const int n = static_cast<int>(std::min<std::int64_t>(frames, LoopbackCapture::kMaxChunkFrames));
            if (data == nullptr || silent)
            {
                std::fill_n(left.begin(), n, 0.0f);
                std::fill_n(right.begin(), n, 0.0f);
            }
            else
            {
                mix.convert(data, n, left.data(), right.data());
                data += static_cast<std::ptrdiff_t>(n) * frameBytes;
            }
            // No lock is held during the callback. The next chunk overwrites both buffers.
            state.callback(state.user, left.data(), right.data(), n);
            frames -= n;
        }
    }

private:
    State& state;
    const DownMix mix;
    const int frameBytes;
    std::vector<float> left, right;
};

// Opens the default device and records it until the device changes or the capture stops (true), or
// until a step or the recording fails (false, with the text in `error`). `opened` tells whether the
// device was opened.
bool captureSession(State& state, LoopbackBackend& backend, bool first, std::string& error, bool& opened)
{
    const SessionEnd end{backend};
    SystemCode code = 0;
    if (!backend.openDeviceList(code))
    {
        error = LoopbackCapture::formatError("Audio device list", code);
        return false;
    }
    std::string deviceId;
    if (!backend.findDefaultDevice(deviceId))
    {
        error = kNoDevice;
        return false;
    }
    if (!backend.activateDevice(deviceId, code))
    {
        error = LoopbackCapture::formatError("Opening the output device", code);
        return false;
    }
    MixFormat format;
    if (!backend.readMixFormat(format, code))
    {
        error = LoopbackCapture::formatError("Reading the output format", code);
        return false;
    }
    if (format.format == SampleFormat::unsupported)
    {
        error = kUnsupported;
        return false;
    }
    if (!backend.startCapture(format, code))
    {
        error = LoopbackCapture::formatError("Starting loopback capture", code);
        return false;
    }

    opened = true;
    state.sampleRate = format.rate;
    if (first)
        state.reportStart(true, {});
    else
        state.setSessionError({});

    SessionOutput output(state, format);
    auto lastData = backend.now();
    auto lastCheck = lastData;
    auto lastHeard = lastData; // the latest audio or answer from the audio system
    double silenceCarry = 0.0; // the fraction of a frame that the last silence fill owed
    bool asking = false;       // a device check waits for its answer, asked at lastCheck
    bool unanswered = false;   // the session shows that the audio system stopped answering
    bool deviceChanged = false;
    while (state.running.load() && !deviceChanged)
    {
        // Audio that has come is handed over at once: the wait ends as soon as the recording has some.
        backend.waitForAudio(untilDue(backend.now(), lastData, lastCheck, asking));

        bool gotData = false;
        LoopbackPacket packet;
        for (;;)
        {
            const PacketResult result = backend.nextPacket(packet, code);
            if (result == PacketResult::none)
                break;
            if (result == PacketResult::failed)
            {
                error = LoopbackCapture::formatError("Reading the captured audio", code);
                return false;
            }
            output.pushChunks(packet.data, packet.frames, packet.silent);
            backend.releasePacket();
            gotData = true;
            if (!state.running.load())
                break;
        }

        const auto now = backend.now();
        if (gotData)
        {
            lastData = lastHeard = now;
            silenceCarry = 0.0;
        }
        else if (const double idle = secondsBetween(lastData, now); idle > kSilenceAfterSeconds)
        {
            const bool stalled = idle > kMaxSilenceSeconds;
            const double owed =
                std::min(idle, kMaxSilenceSeconds) * format.rate + (stalled ? 0.0 : silenceCarry);
            const auto frames = static_cast<std::int64_t>(owed);
            silenceCarry = stalled ? 0.0 : owed - static_cast<double>(frames);
            output.pushChunks(nullptr, frames, true);
            lastData = now;
        }

        if (asking || now - lastCheck > kDeviceCheckEvery)
        {
            if (!asking)
                lastCheck = now;
            const DeviceCheck answer = backend.checkDefaultDevice(deviceId);
            asking = answer == DeviceCheck::waiting;
            if (!asking)
            {
                lastHeard = now;
                deviceChanged = answer == DeviceCheck::changed;
            }
        }
        const bool silent = asking && now - lastCheck > kAnswerLimit && now - lastHeard > kSilentLimit;
        if (silent != unanswered)
        {
            unanswered = silent;
            state.setSessionError(unanswered ? kStalled : "");
        }
    }
    return true;
}

void captureThread(State& state)
{
    auto backend = state.makeBackend ? state.makeBackend(state.running)
                                     : brovanelle::platform::makeLoopbackBackend(state.running);
    state.setBackend(backend.get());
    bool first = true;
    while (state.running.load())
    {
        std::string error;
        bool opened = false;
        const bool ok = captureSession(state, *backend, first, error, opened);
        if (first && !opened)
        {
            state.reportStart(false, error);
            state.running = false;
            break;
        }
        if (!ok)
        {
            state.setSessionError(error);
            const auto until = backend->now() + kRetryAfter;
            while (state.running.load() && backend->now() < until)
                backend->pause(kPass);
        }
        first = false;
    }
    state.setBackend(nullptr);
}
} // namespace

LoopbackCapture::LoopbackCapture(CaptureCallback callback, void* user) : LoopbackCapture(callback, user, {})
{
}

LoopbackCapture::LoopbackCapture(CaptureCallback callback, void* user, BackendFactory makeBackend)
    : state(std::make_unique<State>())
{
    state->callback = callback;
    state->user = user;
    state->makeBackend = std::move(makeBackend);
}

LoopbackCapture::~LoopbackCapture()
{
    // The thread works on *state, so it must be joined before that member is destroyed.
    stop();
}

bool LoopbackCapture::start(std::string& error)
{
    if (state->running.load())
        return true;
    {
        // A report left by an earlier run would end the wait below before the new thread has
        // opened anything.
        const std::lock_guard<std::mutex> hold(state->reportMutex);
        state->reported = false;
    }
    state->setSessionError({});
    // Set before the thread exists, since captureThread leaves at once when it finds the flag
    // cleared.
    state->running = true;
    try
    {
        state->thread = std::thread(captureThread, std::ref(*state));
    }
    catch (const std::system_error& failure)
    {
        state->running = false;
        error = formatError("Starting loopback capture", static_cast<std::uint32_t>(failure.code().value()));
        return false;
    }

    std::unique_lock<std::mutex> lock(state->reportMutex);
    // The condition is tested before waiting, so a report that came earlier isn't missed, and a
    // spurious wake-up doesn't end the wait.
    state->reportSignal.wait_for(lock, kStartWait, [&] { return state->reported; });
    if (state->reported && state->ok)
        return true;
    error = state->reported ? state->errorMessage : kNoResponse;
    // The capture thread may still have to take this mutex in reportStart; joining it with the
    // lock held would deadlock.
    lock.unlock();
    stop();
    return false;
}

void LoopbackCapture::stop()
{
    state->running.exchange(false);
    state->wakeBackend(); // a pass that waits for audio ends at once
    if (state->thread.joinable())
        state->thread.join();
}

double LoopbackCapture::getSampleRate() const
{
    return state->sampleRate.load();
}

std::string LoopbackCapture::getSessionError() const
{
    const std::lock_guard<std::mutex> hold(state->sessionErrorMutex);
    return state->sessionError;
}

std::string LoopbackCapture::formatError(const char* step, std::uint32_t code)
{
    // snprintf cuts a longer text to 95 characters and the terminator.
    char text[96];
    std::snprintf(text, sizeof(text), "%s failed (0x%08lX)", step, static_cast<unsigned long>(code));
    return text;
}
