#pragma once

// A scripted audio system for the capture's tests: sessions with their device, mix format, failing or
// hanging step and the packets of each pass, on a simulated clock that moves only while the script
// runs, so that timing (silence fills, device checks, retries) is exact and a finished script leaves
// the capture idle.

#include "platform/LoopbackBackend.h"
#include "processor/capture/LoopbackCapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brovanelle::test
{

using platform::DeviceCheck;
using platform::LoopbackPacket;
using platform::MixFormat;
using platform::PacketResult;
using platform::SampleFormat;
using platform::SystemCode;

struct FakePacket
{
    std::vector<std::uint8_t> bytes;
    int frames = 0;
    bool silent = false;
};

// What the device holds after one pause of the capture.
struct FakePass
{
    std::vector<FakePacket> packets;
    bool fail = false; // reading packets fails with failCode
    SystemCode failCode = 0;
    std::chrono::microseconds extraTime{0};   // the pause lasted this much longer (a stall)
    std::optional<std::string> defaultDevice; // from this pass on, the default device is this one
    std::optional<bool> answering;            // from this pass on, device checks are answered or not
    int repeat = 1;
    // While the capture waits on the recording (FakeAudioSystem::waitsOnAudio): how long after the
    // wait began the pass's packets come. A pass without packets lasts as long as the wait's limit.
    std::chrono::microseconds packetsAfter{10000};
};

// `none` is not passed to step() by the backend, so a session that keeps it opens without a
// scripted failure.
enum class FakeStep
{
    none,
    deviceList,
    defaultDevice,
    activate,
    mixFormat,
    startCapture
};

struct FakeSession
{
    FakeStep failAt = FakeStep::none;
    SystemCode code = 0;
    bool hang = false; // the failing step never answers instead
    std::string deviceId = "device-1";
    MixFormat format;
    std::vector<FakePass> passes;
};

// Describes interleaved samples with no padding: 2 channels of 4 bytes give frames of 8 bytes. The
// channel order is the identity, 0, 1, 2 and so on.
inline MixFormat mixFormat(SampleFormat format, int channels, double rate, int bytesPerSample)
{
    MixFormat mix;
    mix.format = format;
    mix.channels = channels;
    mix.bytesPerSample = bytesPerSample;
    mix.frameBytes = channels * bytesPerSample;
    mix.rate = rate;
    for (int c = 0; c < channels; ++c)
        mix.order.push_back(c);
    return mix;
}

inline MixFormat stereoFloat(double rate = 48000.0)
{
    return mixFormat(SampleFormat::float32, 2, rate, 4);
}

// Interleaved float samples as the device's bytes.
inline FakePacket floatPacket(const std::vector<float>& samples, int channels)
{
    FakePacket packet;
    packet.bytes.resize(samples.size() * sizeof(float));
    std::memcpy(packet.bytes.data(), samples.data(), packet.bytes.size());
    // 960 samples in 2 channels are 480 frames. The division drops an incomplete last frame from
    // the count, and `channels` must not be 0.
    packet.frames = static_cast<int>(samples.size()) / channels;
    return packet;
}

class FakeAudioSystem
{
public:
    using Clock = std::chrono::steady_clock;

    void add(FakeSession session)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        // Only the first session sets the default device. A later session with another id leaves
        // it alone, so a script changes the default through FakePass::defaultDevice.
        if (defaultDevice.empty())
            defaultDevice = session.deviceId;
        // Cleared under the same lock that queues the session, so a test that adds one and then
        // waits for idle() cannot see the answer left from the earlier script.
        idleNow = false;
        sessions.push_back(std::move(session));
    }

    // True once every scripted session has been opened and its passes have run.
    bool idle() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return idleNow;
    }
    int sessionsOpened() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return opened;
    }
    int sessionsEnded() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return ended;
    }
    // Device checks asked (one that waits for its answer counts once).
    int deviceChecks() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return checks;
    }
    Clock::time_point now() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return time;
    }
    // True once the capture of the latest backend has been told to stop.
    bool stopAsked() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return keepRunning != nullptr && !keepRunning->load();
    }
    // Simulated times at which each session was opened and ended.
    std::vector<Clock::time_point> openTimes() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return opens;
    }
    std::vector<Clock::time_point> endTimes() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return ends;
    }

    LoopbackCapture::BackendFactory factory();

    // Set before the capture starts. A backend that waits on its recording (as the platform's does)
    // rather than pausing for 5 ms: each wait runs one pass, as long as the wait's limit or until the
    // pass's packets come. With blockingWaits, each wait instead blocks until the capture wakes it
    // (at most 5 s) and runs nothing.
    bool waitsOnAudio = false;
    bool blockingWaits = false;

    // Passes run, and waits that a wake-up ended.
    int passesRun() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return passes;
    }
    int wokenWaits() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return woken;
    }
    // True once a blocking wait is under way.
    bool waiting() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return inWait;
    }

private:
    friend class FakeLoopbackBackend;

    mutable std::mutex mutex;
    std::deque<FakeSession> sessions;
    std::optional<FakeSession> current;
    std::size_t passIndex = 0;
    int repeatsDone = 0;
    std::vector<FakePacket> armed;
    bool failArmed = false;
    SystemCode armedCode = 0;
    std::string defaultDevice;
    bool answering = true;
    bool asked = false; // a device check waits for its answer
    Clock::time_point time{std::chrono::hours(1)};
    bool idleNow = false;
    int opened = 0;
    int ended = 0;
    int checks = 0;
    std::vector<Clock::time_point> opens, ends;
    const std::atomic<bool>* keepRunning = nullptr;
    int passes = 0;
    int woken = 0;
    bool inWait = false;
    bool wakeAsked = false;
    std::condition_variable wakeSignal;
};

class FakeLoopbackBackend final : public platform::LoopbackBackend
{
public:
    FakeLoopbackBackend(FakeAudioSystem& audioSystem, const std::atomic<bool>& running)
        : system(audioSystem), keepRunning(running)
    {
        const std::lock_guard<std::mutex> hold(system.mutex);
        system.keepRunning = &running;
    }

    bool openDeviceList(SystemCode& code) override
    {
        {
            const std::lock_guard<std::mutex> hold(system.mutex);
            // This failure is not counted in `opened` and leaves no current session, so the
            // counters show scripted sessions only.
            if (system.sessions.empty())
            {
                // Past the script every open fails at once.
                code = 0xDEAD;
                system.current.reset();
                return false;
            }
            system.current = std::move(system.sessions.front());
            system.sessions.pop_front();
            system.passIndex = 0;
            system.repeatsDone = 0;
            // Counted before the step is judged, so a session scripted to fail at the device list
            // still appears in the counter and the open times.
            ++system.opened;
            system.opens.push_back(system.time);
        }
        return step(FakeStep::deviceList, code);
    }

    bool findDefaultDevice(std::string& id) override
    {
        // The interface has no code to return from this step, so the session's code is dropped.
        SystemCode ignored = 0;
        if (!step(FakeStep::defaultDevice, ignored))
            return false;
        const std::lock_guard<std::mutex> hold(system.mutex);
        id = system.current->deviceId;
        return true;
    }

    bool activateDevice(const std::string&, SystemCode& code) override
    {
        return step(FakeStep::activate, code);
    }

    bool readMixFormat(MixFormat& format, SystemCode& code) override
    {
        if (!step(FakeStep::mixFormat, code))
            return false;
        const std::lock_guard<std::mutex> hold(system.mutex);
        format = system.current->format;
        return true;
    }

    bool startCapture(const MixFormat&, SystemCode& code) override
    {
        return step(FakeStep::startCapture, code);
    }

    PacketResult nextPacket(LoopbackPacket& packet, SystemCode& code) override
    {
        const std::lock_guard<std::mutex> hold(system.mutex);
        // A scripted failure comes ahead of the packets of its pass and is reported once. The
        // packets stay armed and are lost only if the session is then ended.
        if (system.failArmed)
        {
            system.failArmed = false;
            code = system.armedCode;
            return PacketResult::failed;
        }
        if (system.armed.empty())
            return PacketResult::none;
        // The packet moves into the backend because packet.data points into its bytes; the pointer
        // holds until releasePacket or the next fetched packet.
        taken = std::move(system.armed.front());
        system.armed.erase(system.armed.begin());
        packet.data = taken.bytes.data();
        packet.frames = taken.frames;
        packet.silent = taken.silent;
        return PacketResult::packet;
    }

    void releasePacket() override { taken = {}; }

    DeviceCheck checkDefaultDevice(const std::string& id) override
    {
        const std::lock_guard<std::mutex> hold(system.mutex);
        if (!system.asked)
            ++system.checks;
        system.asked = !system.answering;
        if (system.asked)
            return DeviceCheck::waiting;
        return system.defaultDevice != id ? DeviceCheck::changed : DeviceCheck::same;
    }

    void endSession() override
    {
        const std::lock_guard<std::mutex> hold(system.mutex);
        if (system.current)
        {
            ++system.ended;
            system.ends.push_back(system.time);
        }
        system.current.reset();
        system.armed.clear();
        system.failArmed = false;
        system.asked = false;
    }

    std::chrono::steady_clock::time_point now() override
    {
        const std::lock_guard<std::mutex> hold(system.mutex);
        return system.time;
    }

    // Runs the next pass of the script; past its end the clock stands still.
    void pause(std::chrono::microseconds duration) override { runPass(duration, false); }

    void waitForAudio(std::chrono::microseconds limit) override
    {
        // Both are set before the capture thread starts.
        if (!system.waitsOnAudio)
        {
            LoopbackBackend::waitForAudio(limit);
            return;
        }
        if (!system.blockingWaits)
        {
            runPass(limit, true);
            return;
        }
        std::unique_lock<std::mutex> hold(system.mutex);
        system.inWait = true;
        if (system.wakeSignal.wait_for(hold, std::chrono::seconds(5), [&] { return system.wakeAsked; }))
            ++system.woken;
        system.wakeAsked = false;
        system.inWait = false;
    }

    void wake() override
    {
        const std::lock_guard<std::mutex> hold(system.mutex);
        system.wakeAsked = true;
        system.wakeSignal.notify_all();
    }

private:
    // One pass of `duration` (a wait for audio: until the pass's packets come, if that is sooner).
    void runPass(std::chrono::microseconds duration, bool untilPackets)
    {
        {
            const std::lock_guard<std::mutex> hold(system.mutex);
            auto& session = system.current;
            if (session && system.passIndex < session->passes.size())
            {
                const FakePass& pass = session->passes[system.passIndex];
                ++system.passes;
                if (untilPackets && !pass.packets.empty())
                    duration = std::min(duration, pass.packetsAfter);
                system.time += duration + pass.extraTime;
                if (pass.defaultDevice)
                    system.defaultDevice = *pass.defaultDevice;
                if (pass.answering)
                    system.answering = *pass.answering;
                for (const auto& packet : pass.packets)
                    system.armed.push_back(packet);
                system.failArmed = pass.fail;
                system.armedCode = pass.failCode;
                if (++system.repeatsDone >= pass.repeat)
                {
                    ++system.passIndex;
                    system.repeatsDone = 0;
                }
                return;
            }
            if (!session && !system.sessions.empty())
            {
                system.time += duration; // waiting between sessions
                return;
            }
            system.idleNow = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // A scripted failure or hang of `which`; true otherwise.
    bool step(FakeStep which, SystemCode& code)
    {
        bool hang = false;
        {
            const std::lock_guard<std::mutex> hold(system.mutex);
            // Needs a current session, so the steps may be called only after openDeviceList has
            // taken one from the script.
            if (system.current->failAt != which)
                return true;
            code = system.current->code;
            hang = system.current->hang;
        }
        // The hang polls without the lock, so the test can still read the counters, and ends when
        // the running flag is cleared. The step then reports failure like any other.
        while (hang && keepRunning.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }

    FakeAudioSystem& system;
    const std::atomic<bool>& keepRunning;
    FakePacket taken;
};

// The factory keeps a pointer to this object and each backend a reference, so the system must
// outlive the capture that uses them. Backends made by it share one script.
inline LoopbackCapture::BackendFactory FakeAudioSystem::factory()
{
    return [this](const std::atomic<bool>& running)
    { return std::make_unique<FakeLoopbackBackend>(*this, running); };
}

} // namespace brovanelle::test
