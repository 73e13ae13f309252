// The capture against a real PulseAudio server of the test's own, with null sinks of several rates,
// formats and layouts: what is played into the default sink comes out of the capture.
#include "processor/capture/LoopbackCapture.h"

#include "tests/support/Eventually.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSignal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

using namespace std::chrono_literals;
using brovanelle::test::eventually;
using brovanelle::test::PulseServer;
using brovanelle::test::sineOn;
using brovanelle::test::toneAmplitude;
using brovanelle::test::TonePlayer;

namespace
{
using Clock = std::chrono::steady_clock;

const char* const kStalled = "The audio device stopped responding.";

struct ThawAtEnd
{
    PulseServer& server;
    ~ThawAtEnd() { server.thaw(); }
};

// What the capture hands over, kept for analysis.
class Recorder
{
public:
    // Called by the capture while the test thread reads, so this and every other method takes the
    // mutex. Both sides grow by the same count under one lock, which lets the readers index them
    // together.
    static void take(void* user, const float* left, const float* right, int frames)
    {
        auto& self = *static_cast<Recorder*>(user);
        const std::lock_guard<std::mutex> hold(self.mutex);
        self.left.insert(self.left.end(), left, left + frames);
        self.right.insert(self.right.end(), right, right + frames);
    }

    std::size_t frames() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return left.size();
    }

    // For use while the capture runs: what it sends next lands at index 0. Tests call it to keep
    // older sound or silence out of the next measurement.
    void clear()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        left.clear();
        right.clear();
    }

    // `count` frames of each side, starting `skip` frames after the first one that is not silent, once
    // they are there; false when they did not come.
    bool window(std::size_t skip, std::size_t count, std::vector<float>& l, std::vector<float>& r) const
    {
        // Set inside the condition on each poll and used after it, so the copy begins at the place
        // the last successful check found.
        std::size_t from = 0;
        const bool there = eventually(
            [&]
            {
                const std::lock_guard<std::mutex> hold(mutex);
                std::size_t sound = 0;
                // Searches from the beginning on each poll, and a frame counts as sound when
                // either side reaches 0.001. If all is silent so far, `sound` ends up at the size
                // and the condition stays false.
                while (sound < left.size() && std::abs(left[sound]) < 1e-3f && std::abs(right[sound]) < 1e-3f)
                    ++sound;
                from = sound + skip;
                return sound < left.size() && left.size() >= from + count;
            },
            10s, 5ms);
        if (!there)
            return false;
        // The lock was released after the last poll, but the range is still valid: callbacks only
        // append, and clear() is called from the same test thread that waits here.
        const std::lock_guard<std::mutex> hold(mutex);
        l.assign(left.begin() + static_cast<std::ptrdiff_t>(from),
                 left.begin() + static_cast<std::ptrdiff_t>(from + count));
        r.assign(right.begin() + static_cast<std::ptrdiff_t>(from),
                 right.begin() + static_cast<std::ptrdiff_t>(from + count));
        return true;
    }

    // Demands exact zeros, unlike the threshold in window(). It is also true for an empty
    // recording, so a caller has to wait for frames first.
    bool allZero() const
    {
        const std::lock_guard<std::mutex> hold(mutex);
        for (std::size_t i = 0; i < left.size(); ++i)
            if (left[i] != 0.0f || right[i] != 0.0f)
                return false;
        return true;
    }

private:
    mutable std::mutex mutex;
    std::vector<float> left, right;
};

struct Tone
{
    double hz;
    double amplitude;
};

// Expects each side to hold exactly its tones: those listed at their amplitude, the others of `all`
// absent. 0.2 s windows put every test frequency (multiples of 5 Hz) on a bin.
void expectTones(const std::vector<float>& samples, double rate, const std::vector<Tone>& present,
                 const std::vector<double>& all, const char* side)
{
    for (const double hz : all)
    {
        // Frequencies that are not listed for this side keep 0. With 1000 Hz on the left and 1500
        // Hz on the right, swapped sides therefore fail at both frequencies. The exact comparison
        // works because both lists hold the same literals.
        double expected = 0.0;
        for (const auto& tone : present)
            if (tone.hz == hz)
                expected = tone.amplitude;
        EXPECT_NEAR(toneAmplitude(samples.data(), samples.size(), 1, rate, hz), expected, 0.01)
            << side << " at " << hz << " Hz";
    }
}

// 0.2 s of the capture, 0.1 s after the sound began.
void expectCaptured(const Recorder& recorder, double rate, const std::vector<Tone>& left,
                    const std::vector<Tone>& right, const std::vector<double>& all)
{
    // At 48 kHz this skips 4800 frames after the first sound and measures 9600, which keeps the
    // beginning of the tone out of the window. A failed ASSERT leaves only this function, so the
    // calling test runs on.
    std::vector<float> l, r;
    ASSERT_TRUE(
        recorder.window(static_cast<std::size_t>(rate * 0.1), static_cast<std::size_t>(rate * 0.2), l, r));
    expectTones(l, rate, left, all, "left");
    expectTones(r, rate, right, all, "right");
}
} // namespace

TEST(PulseLoopbackCapture, aToneInTheDefaultSinkArrivesAtItsFrequencyAndLevelForEachRateAndFormat)
{
    struct Case
    {
        std::string name;
        std::string format;
        double rate;
    };
    const Case cases[] = {
        {"int16", "s16le", 44100.0}, {"float", "float32le", 48000.0},    {"int24", "s24le", 48000.0},
        {"int32", "s32le", 44100.0}, {"int24in32", "s24-32le", 48000.0},
    };
    PulseServer server;
    // Every sink exists before the first capture, and a case then only changes the default. The
    // rate goes through int so that the argument reads 44100 and not 44100.000000.
    for (const auto& c : cases)
        ASSERT_TRUE(server.addNullSink("sink_name=" + c.name + " format=" + c.format +
                                       " rate=" + std::to_string(static_cast<int>(c.rate))))
            << c.name;

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.setDefaultSink(c.name));
        // Left and right get different tones at different levels, so a swapped or mixed pair of
        // channels shows. The player must keep running until the samples are captured; it is
        // declared before the capture and so outlives it.
        TonePlayer player(c.name, 2, c.rate,
                          [&](int channel, std::uint64_t frame)
                          {
                              return channel == 0 ? sineOn(0, 1000.0, 0.5f, c.rate)(0, frame)
                                                  : sineOn(1, 1500.0, 0.25f, c.rate)(1, frame);
                          });
        ASSERT_TRUE(player.isPlaying()) << player.error();

        Recorder recorder;
        LoopbackCapture capture(&Recorder::take, &recorder);
        std::string error;
        ASSERT_TRUE(capture.start(error)) << error;
        EXPECT_EQ(capture.getSampleRate(), c.rate);
        expectCaptured(recorder, c.rate, {{1000.0, 0.5}}, {{1500.0, 0.25}}, {1000.0, 1500.0});
        capture.stop();
    }
}

TEST(PulseLoopbackCapture, aSurroundSinkFoldsToStereoWithTheCentreAndBackAtMinus3Decibels)
{
    // This order differs from speaker order, where the centre and the LFE come before the rear
    // pair. Read by plain index, the 1.5 kHz of channel 2 would pass for the centre and reach both
    // sides, and the 300 Hz of channel 5 would land on the right.
    PulseServer server({"module-null-sink sink_name=surround rate=48000 channels=6 format=float32le "
                        "channel_map=front-left,front-right,rear-left,rear-right,front-center,lfe"});
    ASSERT_TRUE(server.setDefaultSink("surround"));
    // In PulseAudio's order: rear left 1.5 kHz, centre 1 kHz, LFE 300 Hz.
    TonePlayer player(
        "surround", 6, 48000.0,
        [](int channel, std::uint64_t frame)
        {
            switch (channel)
            {
                case 2:
                    return sineOn(2, 1500.0, 0.5f, 48000.0)(2, frame);
                case 4:
                    return sineOn(4, 1000.0, 0.5f, 48000.0)(4, frame);
                case 5:
                    return sineOn(5, 300.0, 0.5f, 48000.0)(5, frame);
                default:
                    return 0.0f;
            }
        },
        "front-left,front-right,rear-left,rear-right,front-center,lfe");
    ASSERT_TRUE(player.isPlaying()) << player.error();

    Recorder recorder;
    LoopbackCapture capture(&Recorder::take, &recorder);
    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    // About 0.354. The centre is expected on both sides at this level and the rear left only on
    // the left; 300 Hz is in the list of frequencies but in neither side's tones, so it must be
    // absent.
    const double side = 0.5 * 0.70709997;
    expectCaptured(recorder, 48000.0, {{1000.0, side}, {1500.0, side}}, {{1000.0, side}},
                   {300.0, 1000.0, 1500.0});
}

TEST(PulseLoopbackCapture, followsANewDefaultSinkWithinAboutASecondAtItsRate)
{
    PulseServer server(
        {"module-null-sink sink_name=first rate=44100", "module-null-sink sink_name=second rate=48000"});
    ASSERT_TRUE(server.setDefaultSink("first"));
    // Held by pointer so that it can be ended in the middle of the test, before the default sink
    // changes.
    auto first = std::make_unique<TonePlayer>("first", 2, 44100.0, sineOn(-1, 1000.0, 0.5f, 44100.0));
    ASSERT_TRUE(first->isPlaying()) << first->error();

    Recorder recorder;
    LoopbackCapture capture(&Recorder::take, &recorder);
    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    EXPECT_EQ(capture.getSampleRate(), 44100.0);
    expectCaptured(recorder, 44100.0, {{1000.0, 0.5}}, {{1000.0, 0.5}}, {1000.0, 1500.0});

    // The server moves the streams that play to the new default sink, so the player goes first.
    first.reset();
    const auto switched = Clock::now();
    ASSERT_TRUE(server.setDefaultSink("second"));
    TonePlayer second("second", 2, 48000.0, sineOn(-1, 1500.0, 0.5f, 48000.0));
    ASSERT_TRUE(second.isPlaying()) << second.error();
    // The changed rate is the sign that the second sink has been opened. The limit below adds half
    // a second to the check interval for the opening.
    ASSERT_TRUE(eventually([&] { return capture.getSampleRate() == 48000.0; }, 3s, 5ms));
    EXPECT_LT(Clock::now() - switched, 1500ms) << "the device is checked once a second";
    // Without this, window() would find its first sound in the old 1 kHz tone, recorded at 44.1
    // kHz.
    recorder.clear();
    expectCaptured(recorder, 48000.0, {{1500.0, 0.5}}, {{1500.0, 0.5}}, {1000.0, 1500.0});
    // A change of device is not a failure, so no error may be left behind.
    EXPECT_EQ(capture.getSessionError(), "");
}

TEST(PulseLoopbackCapture, withoutAnySinkTheStartFails)
{
    PulseServer server;
    Recorder recorder;
    LoopbackCapture capture(&Recorder::take, &recorder);
    std::string error;
    EXPECT_FALSE(capture.start(error));
    EXPECT_EQ(error, "No audio output device is available.");
}

TEST(PulseLoopbackCapture, aSinkInAnUnsupportedFormatFailsTheStart)
{
    PulseServer server({"module-null-sink sink_name=bytes format=u8"});
    ASSERT_TRUE(server.setDefaultSink("bytes"));
    Recorder recorder;
    LoopbackCapture capture(&Recorder::take, &recorder);
    std::string error;
    EXPECT_FALSE(capture.start(error));
    EXPECT_EQ(error, "The output device uses an unsupported format.");
}

TEST(PulseLoopbackCapture, aServerThatStopsAnsweringIsGivenUpAfterFiveSecondsAndNeverHoldsStop)
{
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    Recorder recorder;
    {
        LoopbackCapture capture(&Recorder::take, &recorder);
        server.freeze();
        const auto began = Clock::now();
        std::string error;
        EXPECT_FALSE(capture.start(error));
        const auto took = Clock::now() - began;
        EXPECT_EQ(error, "The audio device didn't respond.");
        EXPECT_GE(took, 5s);
        EXPECT_LT(took, 5500ms) << "start stops the capture thread at once";
        server.thaw();
    }
    {
        // Frozen while recording: stop and the destructor still come back at once.
        auto capture = std::make_unique<LoopbackCapture>(&Recorder::take, &recorder);
        std::string error;
        ASSERT_TRUE(capture->start(error)) << error;
        ASSERT_TRUE(eventually([&] { return recorder.frames() > 4800; }, 5s, 5ms));
        server.freeze();
        // Stopped while the device check waits for its answer.
        ASSERT_TRUE(eventually([&] { return capture->getSessionError() == kStalled; }, 3s, 5ms));
        const auto stopping = Clock::now();
        capture.reset();
        EXPECT_LT(Clock::now() - stopping, 100ms);
    }
}

TEST(PulseLoopbackCapture, aServerStoppedWhileRecordingIsShownSilenceGoesOnAndItIsHeardAgainWhenItAnswers)
{
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    ASSERT_TRUE(server.setDefaultSink("mix"));
    TonePlayer player("mix", 2, 48000.0, sineOn(-1, 1000.0, 0.5f, 48000.0));
    ASSERT_TRUE(player.isPlaying()) << player.error();
    Recorder recorder;
    LoopbackCapture capture(&Recorder::take, &recorder);
    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    expectCaptured(recorder, 48000.0, {{1000.0, 0.5}}, {{1000.0, 0.5}}, {1000.0});

    // Whatever fails below, the player (which waits for the server) is ended after the server resumes.
    const ThawAtEnd thawAtEnd{server};
    server.freeze();
    const auto frozen = Clock::now();
    ASSERT_TRUE(eventually([&] { return capture.getSessionError() == kStalled; }, 3s, 5ms));
    EXPECT_LT(Clock::now() - frozen, 1600ms) << "a device check a second, answered within half a second";

    // Silence at the stream's rate, however long the server stays stopped.
    recorder.clear();
    const auto began = Clock::now();
    ASSERT_TRUE(eventually([&] { return recorder.frames() >= 48000; }, 3s, 5ms)) << "a second of silence";
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_LT(static_cast<double>(recorder.frames()), (seconds + 0.1) * 48000.0) << "no more than the time";
    EXPECT_TRUE(recorder.allZero());
    EXPECT_EQ(capture.getSessionError(), kStalled);

    server.thaw();
    const auto thawed = Clock::now();
    ASSERT_TRUE(eventually([&] { return capture.getSessionError().empty(); }, 3s, 5ms));
    EXPECT_LT(Clock::now() - thawed, 1s);
    // The player's own stream starts again after an underrun of its own: half a second to settle.
    recorder.clear();
    ASSERT_TRUE(eventually([&] { return recorder.frames() >= 24000; }, 3s, 5ms));
    recorder.clear();
    expectCaptured(recorder, 48000.0, {{1000.0, 0.5}}, {{1000.0, 0.5}}, {1000.0});
}

TEST(PulseLoopbackCapture, whileNothingPlaysSilenceKeepsTheStreamRunning)
{
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    Recorder recorder;
    LoopbackCapture capture(&Recorder::take, &recorder);
    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;

    // An idle sink, and one that the server has suspended, which delivers nothing at all.
    for (const bool suspended : {false, true})
    {
        SCOPED_TRACE(suspended ? "suspended sink" : "idle sink");
        int status = -1;
        server.pactl(std::string("suspend-sink mix ") + (suspended ? "1" : "0"), &status);
        ASSERT_EQ(status, 0);
        // Frames from the round before would otherwise count towards this one and hide a stream
        // that has stopped.
        recorder.clear();
        const auto began = Clock::now();
        ASSERT_TRUE(eventually([&] { return recorder.frames() >= 24000; }, 3s, 5ms))
            << "half a second of silence";
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        // The extra 0.1 s allows for frames already under way when the count began: after 0.5 s up
        // to 28800 frames pass. Silence sent on top of what the sink delivers would go beyond
        // that.
        EXPECT_LT(static_cast<double>(recorder.frames()), (seconds + 0.1) * 48000.0)
            << "no more than the time";
        EXPECT_TRUE(recorder.allZero());
    }
}

TEST(PulseLoopbackCapture, aServerThatGoesAwayIsShownAndRecordedAgainWhenItReturns)
{
    PulseServer server({"module-null-sink sink_name=mix rate=48000"});
    Recorder recorder;
    LoopbackCapture capture(&Recorder::take, &recorder);
    std::string error;
    ASSERT_TRUE(capture.start(error)) << error;
    ASSERT_TRUE(eventually([&] { return recorder.frames() > 4800; }, 5s, 5ms));

    server.end();
    ASSERT_TRUE(eventually([&] { return !capture.getSessionError().empty(); }, 3s, 5ms));
    const auto shown = capture.getSessionError();
    EXPECT_TRUE(shown.rfind("Reading the captured audio failed (0x", 0) == 0 ||
                shown.rfind("Audio device list failed (0x", 0) == 0)
        << shown;
    const auto framesWhileAway = recorder.frames();
    // A reopen that failed comes at least 500 ms after the session ended: nothing was sent meanwhile.
    ASSERT_TRUE(eventually(
        [&] { return capture.getSessionError().rfind("Audio device list failed (0x", 0) == 0; }, 3s, 5ms))
        << capture.getSessionError();
    EXPECT_EQ(recorder.frames(), framesWhileAway) << "no audio while the server is away";

    ASSERT_TRUE(server.start());
    TonePlayer player("mix", 2, 48000.0, sineOn(-1, 1000.0, 0.5f, 48000.0));
    ASSERT_TRUE(player.isPlaying()) << player.error();
    ASSERT_TRUE(eventually([&] { return capture.getSessionError().empty(); }, 3s, 5ms));
    recorder.clear();
    expectCaptured(recorder, 48000.0, {{1000.0, 0.5}}, {{1000.0, 0.5}}, {1000.0});
}
