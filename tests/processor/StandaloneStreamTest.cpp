// The standalone program end to end: JUCE's holder runs the processor on the message loop with its own
// timer, the computer's output comes from a private PulseAudio server, and a simulated phone listens.
#include "processor/BrovanelleProcessor.h"

#include "tests/processor/ProcessorFixtures.h"
#include "tests/processor/SharingFixtures.h"
#include "tests/processor/StandaloneHolder.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSignal.h"
#include "tests/support/ToneChecks.h"

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;
using brovanelle::test::eventually;
using brovanelle::test::framesOf;
using brovanelle::test::hearsSilence;
using brovanelle::test::hearsTone;
using brovanelle::test::kDeviceToneAmplitude;
using brovanelle::test::kDeviceToneHz;
using brovanelle::test::nextEpoch;
using brovanelle::test::PulseServer;
using brovanelle::test::ScopedUserFolder;
using brovanelle::test::SimulatedPhone;
using brovanelle::test::sineOn;
using brovanelle::test::StandaloneHolder;
using brovanelle::test::toneAmplitude;
using brovanelle::test::TonePlayer;

namespace
{
constexpr double kSinkToneHz = 1000.0;
constexpr float kSinkToneAmplitude = 0.5f;

// Runs `action` on the message thread, which is running its loop, and waits for it.
template <typename Action>
auto onMessageThread(Action action) -> decltype(action())
{
    using Result = decltype(action());
    std::promise<Result> done;
    juce::MessageManager::callAsync(
        [&]
        {
            if constexpr (std::is_void_v<Result>)
            {
                action();
                done.set_value();
            }
            else
                done.set_value(action());
        });
    return done.get_future().get();
}

} // namespace

TEST(StandaloneStream, thePhoneHearsTheComputerAtEachRateAndTheInputInBetween)
{
    ScopedUserFolder folder;
    PulseServer server(
        {"module-null-sink sink_name=first rate=44100", "module-null-sink sink_name=second rate=48000"});
    ASSERT_TRUE(server.setDefaultSink("first"));
    auto first = std::make_unique<TonePlayer>("first", 2, 44100.0,
                                              sineOn(-1, kSinkToneHz, kSinkToneAmplitude, 44100.0));
    ASSERT_TRUE(first->isPlaying()) << first->error();
    std::unique_ptr<TonePlayer> second;
    // The audio input runs at a rate of its own, so each switch gives the engine another rate.
    StandaloneHolder holder({{"USB Interface", 2, 32000.0}});
    auto& processor = holder.processor();
    processor.setCustomName(brovanelle::test::uniqueName("Standalone stream test"));

    SimulatedPhone phone("Listener");
    std::string failure;
    std::thread worker(
        [&]
        {
            const auto check = [&](bool ok, const char* what)
            {
                if (!ok && failure.empty())
                    failure = what;
                return ok;
            };
            [&]
            {
                // The timer's first tick starts the capture of the computer's output.
                if (!check(eventually([&] { return processor.tapActive.load(); }, 5s, 5ms),
                           "capture started") ||
                    !check(onMessageThread([&] { return processor.startSharing(); }), "sharing started") ||
                    !check(brovanelle::test::pairAndListen(processor, phone), "phone listening"))
                    return;
                const auto computer44 = phone.formats.back().epoch;
                if (!check(phone.formats.back().format.sampleRate == 48000u, "48 kHz stream") ||
                    !check(hearsTone(phone, computer44, kSinkToneHz, kSinkToneAmplitude),
                           "the 44.1 kHz sink"))
                    return;

                // A new default output device at 48 kHz: the engine is told its rate, so the pitch stays.
                first.reset(); // the server would move the playing stream to the new default sink
                if (!check(server.setDefaultSink("second"), "default sink changed"))
                    return;
                second = std::make_unique<TonePlayer>("second", 2, 48000.0,
                                                      sineOn(-1, kSinkToneHz, kSinkToneAmplitude, 48000.0));
                const auto computer48 = nextEpoch(phone, phone.formats.size());
                if (!check(computer48.has_value(), "a new stream epoch for the new rate") ||
                    !check(hearsTone(phone, *computer48, kSinkToneHz, kSinkToneAmplitude), "the 48 kHz sink"))
                    return;

                // The audio input, and back.
                auto formats = phone.formats.size();
                onMessageThread([&] { processor.setSource(1); });
                const auto input = nextEpoch(phone, formats);
                if (!check(input.has_value(), "a new stream epoch for the input") ||
                    !check(hearsTone(phone, *input, kDeviceToneHz, kDeviceToneAmplitude), "the audio input"))
                    return;
                formats = phone.formats.size();
                onMessageThread([&] { processor.setSource(0); });
                const auto back = nextEpoch(phone, formats);
                if (!check(back.has_value(), "a new stream epoch for the computer") ||
                    !check(hearsTone(phone, *back, kSinkToneHz, kSinkToneAmplitude), "the computer again"))
                    return;

                // Muted: the phones get silence, the meters still show what the computer plays.
                onMessageThread([&] { processor.setInputMuted(true); });
                if (!check(hearsSilence(phone, *back, framesOf(phone, *back)), "silence while muted"))
                    return;
                onMessageThread([&] { processor.takePeaks(); });
                check(eventually(
                          [&]
                          {
                              const auto peaks = onMessageThread([&] { return processor.takePeaks(); });
                              return peaks.left > 0.45f && peaks.right > 0.45f;
                          },
                          3s, 50ms),
                      "the meters follow the computer while muted");
            }();
            onMessageThread([&] { processor.stopSharing(); });
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
    juce::MessageManager::getInstance()->runDispatchLoop();
    worker.join();
    EXPECT_EQ(failure, "");
}
