// The capture's logic over a scripted audio system: sample formats, the down-mix, chunking, the
// silence that keeps the stream going, device changes, and what each failure reads.
#include "processor/capture/LoopbackCapture.h"

#include "processor/capture/DownMix.h"
#include "tests/processor/capture/FakeLoopbackBackend.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

using namespace std::chrono_literals;
using brovanelle::platform::SampleFormat;
using brovanelle::test::FakeAudioSystem;
using brovanelle::test::FakePacket;
using brovanelle::test::FakePass;
using brovanelle::test::FakeSession;
using brovanelle::test::FakeStep;
using brovanelle::test::floatPacket;
using brovanelle::test::mixFormat;
using brovanelle::test::stereoFloat;

namespace
{
// Every callback, with the simulated time at which it came and what the capture said of its session.
struct Recorder
{
    // One callback. The session error is read inside the callback itself, so a test can tell at
    // which simulated moments a text was showing, not just what it was in the end.
    struct Call
    {
        FakeAudioSystem::Clock::time_point at;
        int frames = 0;
        std::string sessionError;
    };

    // A static function with a user pointer, since the capture is given both separately; user must
    // be the Recorder. The samples are copied here, so nothing relies on the capture's buffers
    // after the callback returns.
    static void take(void* user, const float* left, const float* right, int frames)
    {
        auto& self = *static_cast<Recorder*>(user);
        const auto at = self.system->now();
        {
            const std::lock_guard<std::mutex> hold(self.mutex);
            self.calls.push_back({at, frames, self.capture->getSessionError()});
            self.left.insert(self.left.end(), left, left + frames);
            self.right.insert(self.right.end(), right, right + frames);
        }
        // Runs after the lock is released. A hook that blocks would otherwise also block frames()
        // on the test thread, and the stop that the hook waits for would not be asked for until
        // the hook gave up.
        if (self.during)
            self.during();
    }

    // The count a test may poll while the capture still runs. The tests read calls, left and right
    // directly only after run() or stop() has returned, when no callback can be adding to them.
    std::size_t frames()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return left.size();
    }

    // Both pointers are set by ScriptedCapture's constructor and used in take() without a check,
    // so a Recorder used by itself needs them set before the first callback.
    FakeAudioSystem* system = nullptr;
    const LoopbackCapture* capture = nullptr;
    std::function<void()> during; // runs on the capture thread after each call is recorded
    std::mutex mutex;
    // Each call's samples follow those of the call before in left and right. Adding up the frames
    // of the earlier calls therefore gives the index at which a call's own samples begin.
    std::vector<Call> calls;
    std::vector<float> left, right;
};

// A capture on a scripted audio system. Once the script has run, the capture sits idle.
struct ScriptedCapture
{
    ScriptedCapture()
    {
        recorder.system = &system;
        recorder.capture = &capture;
    }

    // Starts, waits for the script to finish and stops; false when start failed.
    bool run(std::string* startError = nullptr)
    {
        // A failed start returns without waiting, because the script may then never become idle. A
        // script that does not finish within 10 s records a test failure but still reaches stop,
        // and run returns true all the same.
        std::string error;
        if (!capture.start(error))
        {
            if (startError != nullptr)
                *startError = error;
            return false;
        }
        EXPECT_TRUE(brovanelle::test::eventually([&] { return system.idle(); }, 10s, 1ms));
        capture.stop();
        return true;
    }

    // The order of these three members matters. The capture is built last, from the address of the
    // recorder and a factory that points at the system, and is destroyed first, while both still
    // exist.
    FakeAudioSystem system;
    Recorder recorder;
    LoopbackCapture capture{&Recorder::take, &recorder, system.factory()};
};

// A session in which each step succeeds. Tests that need a failure, a hang or another device id
// change the returned value before adding it to the system.
FakeSession sessionWith(brovanelle::platform::MixFormat format, std::vector<FakePass> passes)
{
    FakeSession session;
    session.format = std::move(format);
    session.passes = std::move(passes);
    return session;
}

// The exact bits of a float, for values that must match to the last digit; EXPECT_FLOAT_EQ would
// accept a neighbour up to four representable steps away.
std::uint32_t bitsOf(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
} // namespace

// Integers are scaled by 2^15, 2^23 or 2^31, so the most negative value gives exactly -1.0 and the
// largest 16-bit and 24-bit ones stay just below 1.0. A float has too few digits for the largest
// 32-bit value, which rounds to 1.0.
TEST(LoopbackCaptureFormats, eachSampleFormatReachesTheCallbackAsFloat)
{
    struct Case
    {
        const char* what;
        SampleFormat format;
        int bytesPerSample;
        std::vector<std::uint8_t> bytes; // one mono sample per frame
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"int16",
         SampleFormat::int16,
         2,
         {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00},
         {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f}},
        {"int24",
         SampleFormat::int24,
         3,
         {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
         {-1.0f, 0.99999988f, 1.0f / 8388608.0f, -1.0f / 8388608.0f}},
        {"int32",
         SampleFormat::int32,
         4,
         {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x00, 0x00},
         {-1.0f, 1.0f, 256.0f / 2147483648.0f}},
        {"24 valid bits in a 32-bit container",
         SampleFormat::int32,
         4,
         {0x00, 0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0x7F},
         {-1.0f, 0.99999988f}},
        {"float32", SampleFormat::float32, 4, {}, {1.5f, -0.25f, 0.0f}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FakePacket packet;
        // Float samples are expected back as they went in, so the expected values themselves make
        // up the packet. The 1.5 among them shows that samples beyond full scale are not clipped.
        if (c.format == SampleFormat::float32)
            packet = floatPacket(c.expected, 1);
        else
        {
            packet.bytes = c.bytes;
            packet.frames = static_cast<int>(c.bytes.size()) / c.bytesPerSample;
        }
        // A fresh capture and recorder for each case, so that the sizes and indices below count
        // this case's samples alone.
        ScriptedCapture run;
        run.system.add(sessionWith(mixFormat(c.format, 1, 48000.0, c.bytesPerSample), {FakePass{{packet}}}));
        ASSERT_TRUE(run.run());
        ASSERT_EQ(run.recorder.left.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
        {
            EXPECT_EQ(run.recorder.left[i], c.expected[i]) << "sample " << i;
            EXPECT_EQ(run.recorder.right[i], c.expected[i]) << "a mono device feeds both sides";
        }
    }
}

// No step of the session is scripted to fail: reading the format succeeds, and the capture itself
// turns the format down. The session must still be ended, or the opened device would be left
// behind.
TEST(LoopbackCaptureFormats, anUnsupportedFormatFailsTheStart)
{
    ScriptedCapture run;
    run.system.add(sessionWith(mixFormat(SampleFormat::unsupported, 2, 48000.0, 1), {FakePass{}}));
    std::string error;
    EXPECT_FALSE(run.run(&error));
    EXPECT_EQ(error, "The output device uses an unsupported format.");
    EXPECT_EQ(run.system.sessionsEnded(), 1);
}

TEST(LoopbackCaptureDownMix, foldsEveryChannelCountToStereo)
{
    const float g = DownMix::kSideGain;
    // The gain is pinned to one bit pattern here because the cases below work out their expected
    // sums from the same constant, and would go on passing if it changed.
    EXPECT_EQ(bitsOf(g), 0x3f350481u);

    // Channel c carries 2^c / 1024, so every sum shows which channels went into it.
    const auto s = [](int c) { return std::ldexp(1.0f, c - 10); };
    struct Case
    {
        int channels;
        // Entry i is the device channel that holds speaker position i; an empty list keeps the
        // device's own order. In the last case position 2, the centre, is read from device channel
        // 4, and the two rear positions 4 and 5 come from channels 2 and 3.
        std::vector<int> order;
        float left, right;
    };
    // Below six channels only the first two are used, and a mono channel goes to both sides. For
    // six, the left side is 1/1024 + g * 4/1024 + g * 16/1024: front left, centre and channel 4.
    // Channel 3 is missing from every sum of the first eight cases, and with ten channels the last
    // two are ignored.
    const Case cases[] = {
        {1, {}, s(0), s(0)},
        {2, {}, s(0), s(1)},
        {3, {}, s(0), s(1)},
        {5, {}, s(0), s(1)},
        {6, {}, s(0) + g * s(2) + g * s(4), s(1) + g * s(2) + g * s(5)},
        {7, {}, s(0) + g * s(2) + g * s(4), s(1) + g * s(2) + g * s(5)},
        {8, {}, s(0) + g * s(2) + g * s(4) + g * s(6), s(1) + g * s(2) + g * s(5) + g * s(7)},
        {10, {}, s(0) + g * s(2) + g * s(4) + g * s(6), s(1) + g * s(2) + g * s(5) + g * s(7)},
        // 5.1 as PulseAudio lays it out (FL FR RL RR FC LFE), put into speaker order first.
        {6, {0, 1, 4, 5, 2, 3}, s(0) + g * s(4) + g * s(2), s(1) + g * s(4) + g * s(3)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channels << " channels");
        auto format = mixFormat(SampleFormat::float32, c.channels, 48000.0, 4);
        if (!c.order.empty())
            format.order = c.order;
        std::vector<float> frame;
        for (int ch = 0; ch < c.channels; ++ch)
            frame.push_back(s(ch));
        ScriptedCapture run;
        run.system.add(sessionWith(format, {FakePass{{floatPacket(frame, c.channels)}}}));
        ASSERT_TRUE(run.run());
        ASSERT_EQ(run.recorder.left.size(), 1u);
        // The sums may be added up in another order than in the table, which can change the last
        // digits, so these comparisons allow a small rounding difference.
        EXPECT_FLOAT_EQ(run.recorder.left[0], c.left);
        EXPECT_FLOAT_EQ(run.recorder.right[0], c.right);
    }
}

TEST(LoopbackCaptureDownMix, theCentreReachesBothSidesAtTheExactSideGainAndTheLfeIsDropped)
{
    ScriptedCapture run;
    // Frame 0: the centre alone; frame 1: the LFE alone.
    const std::vector<float> frames = {0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    run.system.add(
        sessionWith(mixFormat(SampleFormat::float32, 6, 48000.0, 4), {FakePass{{floatPacket(frames, 6)}}}));
    ASSERT_TRUE(run.run());
    ASSERT_EQ(run.recorder.left.size(), 2u);
    // A centre sample of 1.0 times the gain, added to zeros, leaves the gain's bits unchanged, so
    // an exact comparison is possible here.
    EXPECT_EQ(bitsOf(run.recorder.left[0]), 0x3f350481u);
    EXPECT_EQ(bitsOf(run.recorder.right[0]), 0x3f350481u);
    EXPECT_EQ(run.recorder.left[1], 0.0f);
    EXPECT_EQ(run.recorder.right[1], 0.0f);
}

TEST(LoopbackCapturePackets, largePacketsArriveInChunksOfAtMost4096FramesInOrder)
{
    // Each frame carries its own number on the left and the negated number on the right, so a
    // lost, repeated or swapped frame shows up. A float holds whole numbers of this size exactly.
    std::vector<float> first, second;
    for (int i = 0; i < 10000; ++i)
        first.insert(first.end(), {static_cast<float>(i), static_cast<float>(-i)});
    for (int i = 10000; i < 10010; ++i)
        second.insert(second.end(), {static_cast<float>(i), static_cast<float>(-i)});
    ScriptedCapture run;
    run.system.add(sessionWith(stereoFloat(), {FakePass{{floatPacket(first, 2), floatPacket(second, 2)}}}));
    ASSERT_TRUE(run.run());

    std::vector<int> sizes;
    for (const auto& call : run.recorder.calls)
        sizes.push_back(call.frames);
    // The 10000 frames split into 4096 + 4096 + 1808. The second packet's 10 frames come in a call
    // of their own: a short last chunk is not topped up from the packet that follows.
    EXPECT_EQ(sizes, (std::vector<int>{4096, 4096, 1808, 10}));
    ASSERT_EQ(run.recorder.left.size(), 10010u);
    for (int i = 0; i < 10010; ++i)
    {
        ASSERT_EQ(run.recorder.left[static_cast<std::size_t>(i)], static_cast<float>(i));
        ASSERT_EQ(run.recorder.right[static_cast<std::size_t>(i)], static_cast<float>(-i));
    }
}

TEST(LoopbackCapturePackets, aPacketMarkedSilentArrivesAsZeros)
{
    // The bytes hold 0.5 throughout, so the test fails if the capture hands on the data of a
    // silent packet. The 600 samples make 300 stereo frames.
    auto packet = floatPacket(std::vector<float>(600, 0.5f), 2);
    packet.silent = true;
    ScriptedCapture run;
    run.system.add(sessionWith(stereoFloat(), {FakePass{{packet}}}));
    ASSERT_TRUE(run.run());
    ASSERT_EQ(run.recorder.left.size(), 300u);
    for (std::size_t i = 0; i < 300; ++i)
        ASSERT_TRUE(run.recorder.left[i] == 0.0f && run.recorder.right[i] == 0.0f) << i;
}

TEST(LoopbackCaptureSilence, whileNothingPlaysSilenceCoversTheTimeWithoutDrift)
{
    // At 48 kHz a fill of 35 ms is a whole 1680 frames, but at 44.1 kHz it is 1543.5. Dropping
    // that half frame in each of the 57 or so fills of 2 s would lose about 28 frames, far beyond
    // the tolerance of one.
    for (const double rate : {44100.0, 48000.0})
    {
        SCOPED_TRACE(rate);
        ScriptedCapture run;
        FakePass idle;
        idle.repeat = 400; // 2 s without a packet
        run.system.add(sessionWith(mixFormat(SampleFormat::float32, 2, rate, 4), {idle}));
        // The simulated clock stands still until the capture pauses or waits, so the time read
        // before the start serves as the moment the session opens.
        const auto opened = run.system.now();
        ASSERT_TRUE(run.run());

        const auto& calls = run.recorder.calls;
        ASSERT_FALSE(calls.empty());
        std::int64_t total = 0;
        auto previous = opened;
        for (const auto& call : calls)
        {
            const auto gap = call.at - previous;
            // Time moves in pauses of 5 ms, so of the moments checked only 35 ms lies above 30 ms
            // and within the upper limit.
            EXPECT_GT(gap, 30ms);
            EXPECT_LE(gap, 35ms);
            EXPECT_NEAR(call.frames, std::chrono::duration<double>(gap).count() * rate, 1.0);
            total += call.frames;
            previous = call.at;
        }
        // Frames stay in step with the clock: the fractions of each fill are carried, not lost.
        const double covered = std::chrono::duration<double>(calls.back().at - opened).count();
        EXPECT_NEAR(static_cast<double>(total), covered * rate, 1.0);
        for (std::size_t i = 0; i < run.recorder.left.size(); ++i)
            ASSERT_TRUE(run.recorder.left[i] == 0.0f && run.recorder.right[i] == 0.0f);
    }
}

TEST(LoopbackCaptureSilence, aLongStallIsFilledWithAtMost200Milliseconds)
{
    ScriptedCapture run;
    FakePass before;
    before.repeat = 20;
    FakePass stall;
    stall.extraTime = 10s; // the computer slept
    FakePass after;
    after.repeat = 20;
    run.system.add(sessionWith(stereoFloat(), {before, stall, after}));
    ASSERT_TRUE(run.run());

    // The clock does not move while one fill is handed over, so adding up the calls by their time
    // gives the size of the whole fill, even when it exceeds the chunk limit.
    std::map<FakeAudioSystem::Clock::time_point, int> fills; // chunks of one fill share their time
    for (const auto& call : run.recorder.calls)
        fills[call.at] += call.frames;
    int largest = 0;
    for (const auto& [at, frames] : fills)
        largest = std::max(largest, frames);
    // The usual fills of 35 ms are 1680 frames, so the largest one is the fill after the stall.
    // Without the limit, 10 s would bring about 480000 frames at once.
    EXPECT_EQ(largest, 9600) << "0.2 s at 48 kHz";
}

// With a backend that waits on its recording, as the platform's does: audio is handed over the moment
// it comes, and while nothing plays the capture wakes only when a silence fill or a device check is due.
TEST(LoopbackCaptureWaiting, audioGoesOnAtOnceAndOnlyWhatIsDueWakesTheCaptureMeanwhile)
{
    ScriptedCapture run;
    run.system.waitsOnAudio = true;
    FakePass idle;
    idle.repeat = 64; // each as long as the capture lets its wait last
    FakePass playing;
    // 480 stereo frames are 10 ms at 48 kHz, and the packet arrives 10 ms after the wait begins,
    // so the audio keeps exactly in step with the clock.
    playing.packets = {floatPacket(std::vector<float>(2 * 480, 0.25f), 2)};
    playing.repeat = 100; // a packet 10 ms after each wait began
    run.system.add(sessionWith(stereoFloat(), {idle, playing}));
    const auto opened = run.system.now();
    ASSERT_TRUE(run.run());

    std::vector<Recorder::Call> silence, audio;
    // Sorts the calls by their first sample, which is 0 in a silence fill and 0.25 in a packet.
    // The frame index moves on by each call's length to find the first sample of the next.
    for (std::size_t i = 0, frame = 0; i < run.recorder.calls.size(); ++i)
    {
        const auto& call = run.recorder.calls[i];
        (run.recorder.left[frame] == 0.0f ? silence : audio).push_back(call);
        frame += static_cast<std::size_t>(call.frames);
    }
    ASSERT_FALSE(silence.empty());
    ASSERT_EQ(audio.size(), 100u);
    auto previous = opened;
    for (const auto& call : silence)
    {
        EXPECT_GT(call.at - previous, 30ms);
        EXPECT_LE(call.at - previous, 35ms);
        previous = call.at;
    }
    // 64 waits of a little over 30 ms come to more than 1.9 s, with some room left for waits that
    // a device check cuts short. Waits of only 5 ms would have covered just 320 ms.
    EXPECT_GT(silence.back().at - opened, 1800ms) << "the waits ended before anything was due";
    for (std::size_t i = 1; i < audio.size(); ++i)
        EXPECT_LE(audio[i].at - audio[i - 1].at, 10ms) << "audio that came waited, packet " << i;
    EXPECT_GE(run.system.deviceChecks(), 2) << "no check a second while the waits lasted";
    EXPECT_LE(run.system.deviceChecks(), 4);
}

TEST(LoopbackCaptureWaiting, stopEndsAWaitForAudioAtOnce)
{
    ScriptedCapture run;
    run.system.waitsOnAudio = true;
    // Both switches are set before the start, because the capture thread reads them without a
    // lock. run() does not suit this test: a blocking wait runs no pass, so the script would not
    // become idle.
    run.system.blockingWaits = true;
    run.system.add(sessionWith(stereoFloat(), {FakePass{}}));
    std::string error;
    ASSERT_TRUE(run.capture.start(error)) << error;
    // Stopping only once the wait is under way makes sure that stop has to end it. The fake counts
    // a wait as woken only if wake() ended it, so one that ran out after 5 s would leave the count
    // at 0.
    ASSERT_TRUE(brovanelle::test::eventually([&] { return run.system.waiting(); }, 5s, 1ms));
    run.capture.stop();
    EXPECT_EQ(run.system.wokenWaits(), 1) << "the wait ran to its end: stop waited for it";
}

TEST(LoopbackCaptureDevices, aNewDefaultDeviceIsOpenedAtTheNextCheckWithItsOwnRate)
{
    // Session 1 sends one frame per pass whose value is the pass number; from pass 10 on the default
    // device is another one, which the check a second after the open notices.
    std::vector<FakePass> firstPasses;
    // 400 passes are 2 s, more than the session is meant to last; the passes left over are dropped
    // when the device change ends it.
    for (int pass = 0; pass < 400; ++pass)
    {
        FakePass p{{floatPacket({static_cast<float>(pass), 0.0f}, 2)}};
        if (pass == 10)
            p.defaultDevice = "device-2";
        firstPasses.push_back(p);
    }
    ScriptedCapture run;
    run.system.add(sessionWith(stereoFloat(48000.0), firstPasses));
    FakeSession second = sessionWith(stereoFloat(44100.0), {FakePass{{floatPacket({1000.0f, 0.0f}, 2)}}});
    // The id has to match the new default device, or a check during this session would report yet
    // another change.
    second.deviceId = "device-2";
    run.system.add(second);

    std::string error;
    ASSERT_TRUE(run.capture.start(error)) << error;
    ASSERT_TRUE(brovanelle::test::eventually([&] { return run.system.idle(); }, 10s, 1ms));
    EXPECT_EQ(run.capture.getSampleRate(), 44100.0);
    run.capture.stop();

    EXPECT_EQ(run.system.sessionsOpened(), 2);
    EXPECT_EQ(run.system.deviceChecks(), 1) << "the first check, just over a second after the open, ends it";
    const auto& left = run.recorder.left;
    // Session 1 hands over the values 0 to 200, one for each of its 201 passes (1005 ms), and
    // session 2 adds its single frame: 202 in all, with nothing lost or filled in at the change.
    ASSERT_EQ(left.size(), 202u);
    EXPECT_EQ(left[200], 200.0f) << "201 passes of 5 ms make the first second";
    EXPECT_EQ(left[201], 1000.0f);
}

TEST(LoopbackCaptureDevices, anAudioSystemThatStopsAnsweringIsShownWhileTheStreamGoesOn)
{
    // Passes of 5 ms. The device check of the first second is answered; the one about 2 s after the
    // open is asked while the audio system has stopped answering (from 1.1 s to 3.1 s).
    const char* const stalled = "The audio device stopped responding.";
    struct Case
    {
        const char* what;
        bool audio; // the system sends 5 ms of audio each pass meanwhile
    };
    const Case cases[] = {
        {"nothing plays: shown a second after the system was last heard, silence goes on", false},
        {"audio still comes: the system is there, nothing is shown", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto passes = [&](bool answering, int repeat)
        {
            FakePass pass;
            // 480 samples are 240 stereo frames, exactly the 5 ms of one pass at 48 kHz, so no
            // silence is needed between the packets.
            if (c.audio)
                pass.packets.push_back(floatPacket(std::vector<float>(480, 0.25f), 2));
            pass.answering = answering;
            pass.repeat = repeat;
            return pass;
        };
        ScriptedCapture run;
        // The phases last 1.1 s, 2 s and 0.5 s. Checks are counted about 1 s and 2 s after the
        // open, and once more after the answers return at 3.1 s. Polling a check that still waits
        // for its answer does not raise the count.
        run.system.add(
            sessionWith(stereoFloat(), {passes(true, 220), passes(false, 400), passes(true, 100)}));
        const auto opened = run.system.now();
        ASSERT_TRUE(run.run());

        EXPECT_EQ(run.system.sessionsOpened(), 1) << "an unanswered check is no device change";
        EXPECT_EQ(run.system.deviceChecks(), 3) << "the waiting check is not asked again";
        const auto& calls = run.recorder.calls;
        ASSERT_FALSE(calls.empty());
        std::int64_t total = 0;
        auto previous = opened;
        int shownCalls = 0;
        for (const auto& call : calls)
        {
            const auto since = call.at - opened;
            EXPECT_LE(call.at - previous, 35ms) << "the stream goes on";
            previous = call.at;
            total += call.frames;
            const bool shown = call.sessionError == stalled;
            shownCalls += shown ? 1 : 0;
            EXPECT_TRUE(shown || call.sessionError.empty()) << call.sessionError;
            const double at = std::chrono::duration<double>(since).count();
            // The text must be absent before 2.5 s and after 3.11 s, and present between 2.53 s
            // and 3.1 s. The short gaps between these ranges are left open, so a call that falls
            // there may read either.
            if (c.audio || since < 2500ms || since > 3110ms)
            {
                EXPECT_FALSE(shown) << "at " << at << " s";
            }
            else if (since > 2530ms && since < 3100ms)
            {
                EXPECT_TRUE(shown) << "at " << at << " s";
            }
        }
        // Keeps the silent case from passing just because no call fell into the range in which the
        // text is required.
        EXPECT_EQ(shownCalls > 0, !c.audio);
        // The tolerance of 240 frames is the audio of one 5 ms pass.
        EXPECT_NEAR(static_cast<double>(total),
                    std::chrono::duration<double>(calls.back().at - opened).count() * 48000.0, 240.0)
            << "frames at the stream's rate throughout";
    }
}

TEST(LoopbackCaptureFailures, eachStepOfTheFirstOpenGivesItsText)
{
    struct Case
    {
        FakeStep step;
        const char* text;
    };
    // The text for the default device has no code, because that step of the backend returns only
    // success or failure. The other four include the scripted code.
    const Case cases[] = {
        {FakeStep::deviceList, "Audio device list failed (0x80070005)"},
        {FakeStep::defaultDevice, "No audio output device is available."},
        {FakeStep::activate, "Opening the output device failed (0x80070005)"},
        {FakeStep::mixFormat, "Reading the output format failed (0x80070005)"},
        {FakeStep::startCapture, "Starting loopback capture failed (0x80070005)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        ScriptedCapture run;
        FakeSession session = sessionWith(stereoFloat(), {FakePass{}});
        session.failAt = c.step;
        session.code = 0x80070005;
        run.system.add(session);
        std::string error;
        EXPECT_FALSE(run.run(&error));
        EXPECT_EQ(error, c.text);
        // The session counts as opened even when its first step fails, so an end is expected for
        // each of the five steps.
        EXPECT_EQ(run.system.sessionsEnded(), 1) << "what the session had opened is released";
        EXPECT_TRUE(run.recorder.calls.empty());
    }
}

TEST(LoopbackCaptureFailures, aFirstOpenThatNeverAnswersIsGivenUpAfterFiveSeconds)
{
    ScriptedCapture run;
    FakeSession session = sessionWith(stereoFloat(), {FakePass{}});
    session.failAt = FakeStep::activate;
    session.hang = true;
    run.system.add(session);

    // Measured on the real clock: a hung step does not move the simulated one. The fake leaves the
    // step only when the capture is told to stop, so the ended session below also shows that start
    // gave that order.
    const auto began = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_FALSE(run.capture.start(error));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(error, "The audio device didn't respond.");
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 6s) << "the thread is stopped and joined at once";
    EXPECT_EQ(run.system.sessionsEnded(), 1);
}

namespace
{
// Session 1 records one pass, then reading its packets fails.
FakeSession failingWhileRecording()
{
    // An empty pass, then one whose packet read fails once with this code.
    FakePass failing;
    failing.fail = true;
    failing.failCode = 0x88890004;
    return sessionWith(stereoFloat(), {FakePass{}, failing});
}

// A session that gets no further than the given step. With hang set, the step blocks until the
// capture is told to stop, which holds the capture still while a test reads the error of the
// session before.
FakeSession failingAt(FakeStep step, bool hang, brovanelle::platform::SystemCode code = 0)
{
    FakeSession session = sessionWith(stereoFloat(), {});
    session.failAt = step;
    session.hang = hang;
    session.code = code;
    return session;
}
} // namespace

TEST(LoopbackCaptureFailures, aFailureWhileRecordingEndsTheSessionAndIsShown)
{
    ScriptedCapture run;
    run.system.add(failingWhileRecording());
    run.system.add(failingAt(FakeStep::deviceList, true));

    std::string error;
    ASSERT_TRUE(run.capture.start(error));
    // The fake counts a session before its first step runs, so a count of 2 means the first
    // session has failed and the second is hanging. The error cannot be cleared by a successful
    // open meanwhile.
    ASSERT_TRUE(brovanelle::test::eventually([&] { return run.system.sessionsOpened() == 2; }, 5s, 1ms));
    EXPECT_EQ(run.capture.getSessionError(), "Reading the captured audio failed (0x88890004)");

    const auto stopping = std::chrono::steady_clock::now();
    run.capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s) << "stop does not wait for the hung step";
    EXPECT_EQ(run.system.sessionsEnded(), 2);
}

TEST(LoopbackCaptureFailures, aFailedReopenIsShownAndTriedAgainAfter500Milliseconds)
{
    ScriptedCapture run;
    run.system.add(failingWhileRecording());
    run.system.add(failingAt(FakeStep::deviceList, false, 6));
    run.system.add(failingAt(FakeStep::startCapture, true));

    std::string error;
    ASSERT_TRUE(run.capture.start(error));
    // The third open comes only after the second has failed, so the text read next is that of the
    // failed reopen and no longer the read failure that ended session 1.
    ASSERT_TRUE(brovanelle::test::eventually([&] { return run.system.sessionsOpened() == 3; }, 5s, 1ms));
    EXPECT_EQ(run.capture.getSessionError(), "Audio device list failed (0x00000006)");
    run.capture.stop();

    const auto opens = run.system.openTimes();
    const auto ends = run.system.endTimes();
    ASSERT_EQ(opens.size(), 3u);
    ASSERT_EQ(ends.size(), 3u);
    // These are simulated times, so the limits can be tight: the retry is due after 500 ms, and
    // the 10 ms above that leave room for the steps in which the clock moves.
    EXPECT_GE(opens[1] - ends[0], 500ms);
    EXPECT_LT(opens[1] - ends[0], 510ms);
    EXPECT_GE(opens[2] - ends[1], 500ms);
}

TEST(LoopbackCaptureFailures, aSuccessfulReopenClearsTheErrorAndRecordsAgain)
{
    ScriptedCapture run;
    run.system.add(failingWhileRecording());
    run.system.add(sessionWith(stereoFloat(), {FakePass{{floatPacket({0.5f, 0.25f}, 2)}}}));
    ASSERT_TRUE(run.run());
    EXPECT_EQ(run.capture.getSessionError(), "");
    EXPECT_EQ(run.system.sessionsOpened(), 2);
    // Only session 2's frame arrives. Session 1 fails within its second pass, before a silence
    // fill is due, and nothing is sent while the capture waits to reopen.
    ASSERT_EQ(run.recorder.left.size(), 1u);
    EXPECT_EQ(run.recorder.left[0], 0.5f);
}

TEST(LoopbackCaptureLifecycle, startsAgainAfterStopAndSendsNothingInBetween)
{
    ScriptedCapture run;
    run.system.add(sessionWith(stereoFloat(), {FakePass{{floatPacket({0.25f, 0.5f}, 2)}}}));
    ASSERT_TRUE(run.run());
    const auto callsAfterStop = run.recorder.calls.size();
    EXPECT_EQ(callsAfterStop, 1u);

    // Adding a session also clears the idle state left by the first run. The recorder is not
    // cleared, so the frame count of 2 below includes the frame of the first run.
    run.system.add(sessionWith(stereoFloat(44100.0), {FakePass{{floatPacket({0.75f, 1.0f}, 2)}}}));
    std::string error;
    EXPECT_TRUE(run.capture.start(error)) << error;
    EXPECT_TRUE(run.capture.start(error)) << "a running capture reports success again";
    ASSERT_TRUE(brovanelle::test::eventually([&] { return run.recorder.frames() == 2; }, 5s, 1ms));
    run.capture.stop();
    EXPECT_EQ(run.recorder.left[1], 0.75f);
    EXPECT_EQ(run.capture.getSampleRate(), 44100.0);
    // One session for each run: the second call to start on the running capture did not open
    // another.
    EXPECT_EQ(run.system.sessionsOpened(), 2);
}

TEST(LoopbackCaptureLifecycle, aStopAskedDuringAHandOverSendsNoFurtherPacket)
{
    // Ten packets wait in one pass. The first callback waits until stop has been asked for; the other
    // nine are never handed over, however many are still there.
    ScriptedCapture run;
    std::vector<FakePacket> packets;
    for (int i = 0; i < 10; ++i)
        packets.push_back(floatPacket({static_cast<float>(i), 0.0f}, 2));
    run.system.add(sessionWith(stereoFloat(), {FakePass{packets}}));
    // Set before the start, because the capture thread reads it without a lock. It holds the first
    // callback open until the stop order is visible, so the nine other packets are still queued at
    // that moment.
    run.recorder.during = [&]
    { EXPECT_TRUE(brovanelle::test::eventually([&] { return run.system.stopAsked(); }, 5s, 1ms)); };

    std::string error;
    ASSERT_TRUE(run.capture.start(error)) << error;
    // Waiting for the first frame places the stop inside the first callback. Asked any earlier, it
    // could end the capture before a packet was handed over, and the count would be 0.
    ASSERT_TRUE(brovanelle::test::eventually([&] { return run.recorder.frames() >= 1; }, 5s, 1ms));
    run.capture.stop();
    EXPECT_EQ(run.recorder.frames(), 1u);
}

TEST(LoopbackCaptureErrors, formatErrorWritesTheCodeAsEightUpperCaseHexDigits)
{
    // The caller names only the action; the word failed and the code in brackets are added. A
    // short code is padded with zeros, so 5 becomes 0x00000005, and the prefix keeps its
    // lower-case x.
    EXPECT_EQ(LoopbackCapture::formatError("Audio device list", 0x8889000Au),
              "Audio device list failed (0x8889000A)");
    EXPECT_EQ(LoopbackCapture::formatError("Opening the output device", 5),
              "Opening the output device failed (0x00000005)");
}
