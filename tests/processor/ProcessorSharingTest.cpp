// The processor shares what passes through it: a real engine, a simulated phone over loopback.
#include "processor/BrovanelleProcessor.h"

#include "engine/wire/WireFormat.h"
#include "tests/processor/ProcessorFixtures.h"
#include "tests/processor/SharingFixtures.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SimulatedPhone.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSignal.h"
#include "tests/support/ToneChecks.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace std::chrono_literals;
using brovanelle::test::expectOwnTonePerChannel;
using brovanelle::test::kAnalysisFrames;
using brovanelle::test::kSkipFrames;
using brovanelle::test::pairAndListen;
using brovanelle::test::prepare;
using brovanelle::test::ScopedUserFolder;
using brovanelle::test::SimulatedPhone;
using brovanelle::test::testToneHz;
using brovanelle::test::uniqueName;
using brovanelle::test::waitForStatus;

namespace
{
using Set = juce::AudioChannelSet;

// Plays host channel c as a sine at testToneHz(c), in blocks at the pace of a real audio device.
class Feeder
{
public:
    Feeder(BrovanelleProcessor& target, int numChannels, double sampleRate, bool throughProcessBlock = true)
        : processor(target), channels(numChannels), rate(sampleRate), viaProcessBlock(throughProcessBlock)
    {
        // Started in the body, when the other members, running included, have been set, because
        // run() reads them at once.
        thread = std::thread([this] { run(); });
    }
    ~Feeder()
    {
        // The loop checks the flag once a block, so the join normally waits for about 10 ms at
        // most. The processor has to outlive the feeder, whose thread uses it until then.
        running = false;
        thread.join();
    }

private:
    void run()
    {
        // 10 ms of sound: 441 frames at 44100 Hz, 480 at 48000, both within the 512 that prepare()
        // announces.
        const int blockFrames = static_cast<int>(rate / 100);
        juce::AudioBuffer<float> buffer(channels, blockFrames);
        juce::MidiBuffer midi;
        std::uint64_t position = 0;
        auto due = std::chrono::steady_clock::now();
        while (running)
        {
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < blockFrames; ++i)
                    buffer.setSample(
                        c, i,
                        brovanelle::test::kTestToneAmplitude *
                            static_cast<float>(std::sin(2.0 * M_PI * testToneHz(c) *
                                                        static_cast<double>(position + i) / rate)));
            // The pushAudio way passes on channels 0 and 1, so it needs a feeder with at least
            // two.
            if (viaProcessBlock)
                processor.processBlock(buffer, midi);
            else
                processor.pushAudio(buffer.getReadPointer(0), buffer.getReadPointer(1), blockFrames);
            // Carried over from block to block so that the sines run on without a jump at the
            // seams.
            position += static_cast<std::uint64_t>(blockFrames);
            // Added to the planned time and not to the current one, so a late wake-up is made up
            // in the next rounds and does not lower the average rate.
            due += 10ms;
            std::this_thread::sleep_until(due); // the pace of the source, not a wait for a result
        }
    }

    BrovanelleProcessor& processor;
    const int channels;
    const double rate;
    const bool viaProcessBlock;
    std::atomic<bool> running{true};
    std::thread thread;
};

std::unique_ptr<BrovanelleProcessor> makePlugin()
{
    return brovanelle::test::makeProcessor(false);
}

// Interleaved samples of the last epoch's stream, after its start.
std::vector<float> collect(SimulatedPhone& phone, std::size_t channels)
{
    // A format must have arrived before this is called, as back() on an empty list is undefined;
    // the test waits for one with pairAndListen or readUntil.
    return brovanelle::test::collectStream(phone, phone.formats.back().epoch, channels, kSkipFrames,
                                           kAnalysisFrames);
}

} // namespace

TEST(ProcessorSharing, pairedPhoneHearsStereoThenSurroundUntilSharingStops)
{
    ScopedUserFolder folder;
    auto processor = makePlugin();
    // Set before sharing starts, since the port is made from the display name, as checked below.
    processor->setCustomName(uniqueName("Sharing test"));
    prepare(*processor, Set::stereo(), 44100.0);

    ASSERT_TRUE(processor->startSharing());
    EXPECT_TRUE(processor->sharing.load());
    const auto listening = waitForStatus(*processor, [](const auto& s)
                                         { return s.state == brovanelle::ServerState::listening; });
    ASSERT_TRUE(listening);
    // Kept because the connection attempt at the end comes when the server has gone and the status
    // is idle.
    const std::uint16_t port = listening->port;
    EXPECT_EQ(port, brovanelle::makeStreamPort(processor->getDisplayName().toStdString()));
    EXPECT_TRUE(processor->startSharing()) << "a second start keeps the running server";
    EXPECT_EQ(processor->getStatus().port, port);

    SimulatedPhone phone("Listener", brovanelle::kCapabilityMultichannel);
    {
        // Confined to this block: its destructor joins the thread, so no processBlock call is
        // running when prepare() changes the bus layout below.
        Feeder feeder(*processor, 2, 44100.0);
        ASSERT_TRUE(pairAndListen(*processor, phone));
        // The source runs at 44100 Hz and the stream at 48000, so the tone check also shows that
        // the sound is converted and not just labelled with another rate.
        EXPECT_EQ(phone.formats.back().format.sampleRate, 48000u);
        EXPECT_EQ(phone.formats.back().format.channels, 2);
        EXPECT_EQ(phone.formats.back().format.layoutId, 2);
        expectOwnTonePerChannel(collect(phone, 2), 2);
        const auto streaming = waitForStatus(*processor, [](const auto& s) { return s.phones.size() == 1; });
        ASSERT_TRUE(streaming);
        EXPECT_EQ(streaming->state, brovanelle::ServerState::streaming);
        EXPECT_EQ(streaming->phoneNames, "Listener");
        EXPECT_EQ(processor->getPairedDevices().size(), 1u);
    }

    // The host switches the bus to 5.1 and prepares again: a new stream format follows.
    prepare(*processor, Set::create5point1(), 44100.0);
    {
        Feeder feeder(*processor, 6, 44100.0);
        // Until the new format arrives the last one is still stereo, and collect() would pick the
        // old epoch.
        ASSERT_TRUE(phone.readUntil([&] { return phone.formats.back().format.channels == 6; }, 5000ms));
        EXPECT_EQ(phone.formats.back().format.layoutId, 3);
        expectOwnTonePerChannel(collect(phone, 6), 6);
        const auto surround = waitForStatus(*processor, [](const auto& s) { return s.channels == 6; });
        ASSERT_TRUE(surround);
        EXPECT_EQ(surround->layoutName, "5.1");
    }

    processor->stopSharing();
    EXPECT_FALSE(processor->sharing.load());
    // The phone reads to the end of the connection first, so that the stop message is in
    // phone.stops before it is looked at.
    EXPECT_TRUE(phone.waitUntilClosed());
    ASSERT_FALSE(phone.stops.empty());
    EXPECT_EQ(phone.stops.back(), brovanelle::StopReason::sharingStopped);
    EXPECT_FALSE(brovanelle::test::LoopbackClient().connectTo(AF_INET, port));
    EXPECT_EQ(processor->getStatus().state, brovanelle::ServerState::idle);
}

TEST(ProcessorSharing, timerTellsTheEngineAboutOfflineRendering)
{
    ScopedUserFolder folder;
    auto processor = makePlugin();
    processor->setCustomName(uniqueName("Offline test"));
    prepare(*processor, Set::stereo(), 48000.0);
    ASSERT_TRUE(processor->startSharing());

    // The processor's timer runs on this (the message) thread; the phone works beside it.
    SimulatedPhone phone("Listener");
    // Plain bools are enough: the worker writes them and this thread reads them after the join.
    bool sawOfflineBit = false;
    bool paired = false;
    std::thread worker(
        [&]
        {
            // Fed through pushAudio, because processBlock stores the host's own offline state in
            // renderingOffline and would overwrite the value set by hand below.
            Feeder feeder(*processor, 2, 48000.0, false);
            paired = pairAndListen(*processor, phone);
            if (paired)
            {
                processor->renderingOffline = true; // as processBlock stores it for a host rendering offline
                sawOfflineBit = phone.readUntil(
                    [&] {
                        return !phone.statuses.empty() &&
                               (phone.statuses.back().bits & brovanelle::kStatusOffline) != 0;
                    },
                    5000ms);
            }
            // Reached after a failed pairing too; without it runDispatchLoop() would not return.
            // The worker therefore notes its results and leaves the assertions to the main thread.
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
    juce::MessageManager::getInstance()->runDispatchLoop();
    worker.join();
    ASSERT_TRUE(paired);
    EXPECT_TRUE(sawOfflineBit);
    processor->stopSharing();
}
