// The stream as a listening phone receives it from a running engine over loopback: formats, the tones in
// their channels, the compact and fold-down forms, new epochs, STATUS bits, keep-alives and a slow reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/server/SteadyClock.h"
#include "engine/wire/WireFormat.h"
#include "tests/e2e/PhoneFlows.h"
#include "tests/support/TestSignal.h"
#include "tests/support/ToneChecks.h"

namespace brovanelle::test
{
namespace
{

using namespace std::chrono_literals;

// Interleaved samples of one epoch, after the first kSkipFrames frames of it.
std::vector<float> collect(SimulatedPhone& phone, std::uint32_t epoch, std::size_t channels,
                           std::size_t frames)
{
    return collectStream(phone, epoch, channels, kSkipFrames, frames);
}

double amplitudeIn(const std::vector<float>& samples, std::size_t channels, std::size_t channel, double hz)
{
    return toneAmplitude(samples.data() + channel, samples.size() / channels, channels, 48000.0, hz);
}

// Packets of an epoch are numbered 0, 1, 2 ... with positions 0, 480, 960 ... when nothing was dropped.
void expectContinuousNumbering(const SimulatedPhone& phone, std::uint32_t epoch)
{
    std::uint64_t expected = 0;
    for (const auto& packet : phone.audio)
    {
        if (packet.epoch != epoch)
            continue;
        ASSERT_EQ(packet.header.packetNumber, expected);
        ASSERT_EQ(packet.header.samplePosition, expected * 480);
        ++expected;
    }
}

struct StreamCase
{
    double rate;
    std::uint8_t layout;
    std::size_t channels;
};

class StreamFormats : public EngineEndToEnd, public ::testing::WithParamInterface<StreamCase>
{
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_P(StreamFormats, EveryChannelCarriesItsOwnToneAt48kHz)
{
    const StreamCase c = GetParam();
    if (kThreadSanitizer && c.rate != 48000 && c.channels > 2)
        GTEST_SKIP() << "under the thread sanitizer, converting this many channels is slower than real time";
    ASSERT_NO_FATAL_FAILURE(
        startHarness({"--rate", std::to_string(int(c.rate)), "--layout", std::to_string(int(c.layout))}));
    ASSERT_TRUE(openPairing(*harness));
    SimulatedPhone phone("Listener", kCapabilityMultichannel);
    ASSERT_TRUE(pairByQr(*harness, phone));
    ASSERT_TRUE(phone.listen(0));

    const ReceivedFormat format = phone.formats.back();
    EXPECT_EQ(format.format.sampleRate, 48000u);
    EXPECT_EQ(format.format.channels, c.channels);
    EXPECT_EQ(format.format.layoutId, c.layout);
    EXPECT_EQ(format.format.encoding, Encoding::float32);
    EXPECT_EQ(format.format.framesPerPacket, 480);

    const auto samples = collect(phone, format.epoch, c.channels, kAnalysisFrames);
    ASSERT_FALSE(samples.empty());
    expectOwnTonePerChannel(samples, c.channels);
    expectContinuousNumbering(phone, format.epoch);
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndLayouts, StreamFormats,
    ::testing::Values(StreamCase{44100, LayoutId::stereo, 2}, StreamCase{48000, LayoutId::stereo, 2},
                      StreamCase{96000, LayoutId::stereo, 2}, StreamCase{44100, LayoutId::surround51, 6},
                      StreamCase{48000, LayoutId::surround51, 6}, StreamCase{96000, LayoutId::surround51, 6},
                      StreamCase{44100, LayoutId::surround714, 12},
                      StreamCase{48000, LayoutId::surround714, 12},
                      StreamCase{96000, LayoutId::surround714, 12}),
    [](const auto& testInfo)
    {
        return std::to_string(int(testInfo.param.rate)) + "Hz_" + std::to_string(testInfo.param.channels) +
               "ch";
    });

class StreamEndToEnd : public EngineEndToEnd
{
protected:
    // Starts the harness with its pairing window open.
    void startHarness(std::vector<std::string> extra = {})
    {
        ASSERT_NO_FATAL_FAILURE(EngineEndToEnd::startHarness(std::move(extra)));
        ASSERT_TRUE(openPairing(*harness));
    }

    std::unique_ptr<SimulatedPhone> listener(const std::string& name, std::uint32_t capabilities,
                                             std::uint32_t options)
    {
        auto phone = std::make_unique<SimulatedPhone>(name, capabilities);
        EXPECT_TRUE(pairByQr(*harness, *phone));
        EXPECT_TRUE(phone->listen(options));
        return phone;
    }
};

TEST_F(StreamEndToEnd, EachPhoneGetsTheFormItAsksForFromOneSurroundSource)
{
    // Phones wait unread while the others pair and are analysed: on a loaded machine that can outlast
    // the stale and receiver limits, which other tests cover.
    startHarness({"--layout", std::to_string(LayoutId::surround714), "--stale-ms", "60000",
                  "--receiver-timeout-ms", "60000"});
    struct Variant
    {
        const char* name;
        std::uint32_t capabilities;
        std::uint32_t options;
        std::uint8_t channels;
        std::uint8_t layout;
        std::uint8_t encoding;
    };
    const Variant variants[] = {
        {"compact", kCapabilityMultichannel | kCapabilityInt24, kOptionCompact, 12, LayoutId::surround714,
         Encoding::int24},
        {"all float", kCapabilityMultichannel | kCapabilityInt24, 0, 12, LayoutId::surround714,
         Encoding::float32},
        {"compact unsupported", kCapabilityMultichannel, kOptionCompact, 12, LayoutId::surround714,
         Encoding::float32},
        {"asks for stereo", kCapabilityMultichannel | kCapabilityInt24, kOptionStereo | kOptionCompact, 2,
         LayoutId::stereo, Encoding::float32},
        {"stereo only", 0, 0, 2, LayoutId::stereo, Encoding::float32},
    };
    std::vector<std::unique_ptr<SimulatedPhone>> phones;
    for (const Variant& v : variants)
        phones.push_back(listener(v.name, v.capabilities, v.options));
    for (std::size_t i = 0; i < phones.size(); ++i)
    {
        const Variant& v = variants[i];
        const ReceivedFormat format = phones[i]->formats.back();
        EXPECT_EQ(format.format.channels, v.channels) << v.name;
        EXPECT_EQ(format.format.layoutId, v.layout) << v.name;
        EXPECT_EQ(format.format.encoding, v.encoding) << v.name;
        // Every phone is read in turn so that none of them falls behind while another is analysed.
        for (auto& other : phones)
            other->drain();
        const auto samples = collect(*phones[i], format.epoch, v.channels, kAnalysisFrames);
        if (samples.empty())
        {
            std::string logText;
            for (const auto& line : harness->logLines())
                logText += line + "\n";
            FAIL() << v.name << ": no unbroken 0.3 s of audio; connection "
                   << (phones[i]->isClosed() ? "closed (" + phones[i]->closeReason() + ")"
                                             : std::string("open"))
                   << "; the engine said:\n"
                   << logText;
        }
        if (v.channels == 12)
        {
            for (std::size_t ch = 0; ch < 12; ++ch)
                EXPECT_NEAR(amplitudeIn(samples, 12, ch, testToneHz(ch)), kTestToneAmplitude, 0.02)
                    << v.name << " channel " << ch;
            continue;
        }
        // The fold-down: left takes channels 0, 2 and the even surround channels at 1/sqrt(2), right
        // channels 1, 2 and the odd ones; the low-frequency channel 3 reaches neither.
        const double half = kTestToneAmplitude * 0.70710677;
        const double left[12] = {kTestToneAmplitude, 0, half, 0, half, 0, half, 0, half, 0, half, 0};
        const double right[12] = {0, kTestToneAmplitude, half, 0, 0, half, 0, half, 0, half, 0, half};
        for (std::size_t ch = 0; ch < 12; ++ch)
        {
            EXPECT_NEAR(amplitudeIn(samples, 2, 0, testToneHz(ch)), left[ch], 0.02)
                << v.name << " left, source " << ch;
            EXPECT_NEAR(amplitudeIn(samples, 2, 1, testToneHz(ch)), right[ch], 0.02)
                << v.name << " right, source " << ch;
        }
    }
}

TEST_F(StreamEndToEnd, SecondListenChangesNothingAndStopEndsTheStream)
{
    startHarness();
    auto phone = listener("twice", 0, 0);
    ASSERT_TRUE(phone->readUntil([&] { return phone->audio.size() >= 3; }, 5000ms));
    // The status showed "connected" before LISTEN too: only a line after the STOP counts.
    const std::size_t beforeStop = harness->mark();
    ASSERT_TRUE(phone->sendFrame(MessageType::listen, listenPayload(kOptionStereo)));
    ASSERT_TRUE(phone->sendStop());
    ASSERT_TRUE(harness->waitForLog("\"twice\" stopped listening", 5000ms, beforeStop));
    phone->drain();
    EXPECT_EQ(phone->formats.size(), 1u);
    ASSERT_TRUE(harness->waitForStatus([](const Json& s) { return s["state"].text == "connected"; }, 5000ms,
                                       beforeStop));
    // No packet is cut for it any more: a PING still comes, AUDIO does not.
    phone->audio.clear();
    const std::size_t pings = phone->pings.size();
    ASSERT_TRUE(phone->readUntil([&] { return phone->pings.size() > pings; }, 5000ms));
    EXPECT_TRUE(phone->audio.empty());
}

TEST_F(StreamEndToEnd, StereoSourceIsAlwaysFloatWhateverThePhoneAsks)
{
    startHarness();
    auto phone = listener("compact", kCapabilityMultichannel | kCapabilityInt24, kOptionCompact);
    EXPECT_EQ(phone->formats.back().format.encoding, Encoding::float32);
    EXPECT_EQ(phone->formats.back().format.channels, 2);
}

struct FormatChange
{
    const char* command;
    std::uint8_t channels;
    std::uint8_t layout;
    const char* logLine;
};

class FormatChanges : public StreamEndToEnd, public ::testing::WithParamInterface<FormatChange>
{
};

TEST_P(FormatChanges, StartANewEpochWithItsOwnFormatAndPacketZero)
{
    const FormatChange change = GetParam();
    startHarness();
    auto first = listener("one", kCapabilityMultichannel, 0);
    auto second = listener("two", kCapabilityMultichannel, 0);
    const std::uint32_t epoch = first->formats.back().epoch;
    ASSERT_TRUE(first->readUntil([&] { return first->audio.size() >= 5; }, 5000ms));
    const std::size_t from = harness->mark();
    harness->command(change.command);
    for (SimulatedPhone* phone : {first.get(), second.get()})
    {
        ASSERT_TRUE(phone->readUntil(
            [&]
            {
                for (const auto& packet : phone->audio)
                    if (packet.epoch > epoch)
                        return true;
                return false;
            },
            5000ms));
        const ReceivedFormat format = phone->formats.back();
        EXPECT_EQ(format.epoch, epoch + 1);
        EXPECT_EQ(format.format.channels, change.channels);
        EXPECT_EQ(format.format.layoutId, change.layout);
        // The new format comes before any packet of its epoch, and that epoch starts at packet 0.
        const ReceivedAudio* firstOfEpoch = nullptr;
        for (const auto& packet : phone->audio)
            if (packet.epoch == format.epoch && !firstOfEpoch)
                firstOfEpoch = &packet;
        ASSERT_NE(firstOfEpoch, nullptr);
        EXPECT_EQ(firstOfEpoch->header.packetNumber, 0u);
        EXPECT_EQ(firstOfEpoch->header.samplePosition, 0u);
        EXPECT_EQ(firstOfEpoch->channels, change.channels);
    }
    EXPECT_TRUE(harness->waitForLog(change.logLine, 5000ms, from));
    EXPECT_TRUE(harness->waitForLog("stream epoch " + std::to_string(epoch + 1), 5000ms, from));
}

INSTANTIATE_TEST_SUITE_P(
    RateAndLayout, FormatChanges,
    ::testing::Values(FormatChange{"rate 44100", 2, LayoutId::stereo,
                                   "source rate 44100 Hz \xE2\x86\x92 48000 Hz"},
                      FormatChange{"layout 3", 6, LayoutId::surround51, "channel layout 5.1 (6 ch)"},
                      FormatChange{"layout 3 3", 3, LayoutId::unknown, "channel layout Unknown (3 ch)"}),
    [](const auto& testInfo)
    {
        std::string name = testInfo.param.command;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

TEST_F(StreamEndToEnd, StatusBitsTellSilenceLossAndOfflineRendering)
{
    startHarness();
    auto phone = listener("status", 0, 0);

    // Each change comes in one STATUS: the pumps after it send none while the bits stay as they are, and
    // the loss bit is never followed by a STATUS that clears it.
    std::size_t from = phone->statuses.size();
    auto expectToldOnce = [&](std::uint32_t bits)
    {
        ASSERT_TRUE(phone->readUntil([&] { return phone->statuses.size() > from; }, 5000ms)) << bits;
        const std::size_t packets = phone->audio.size();
        ASSERT_TRUE(phone->readUntil([&] { return phone->audio.size() >= packets + 20; }, 5000ms)) << bits;
        ASSERT_EQ(phone->statuses.size(), from + 1) << bits;
        EXPECT_EQ(phone->statuses[from].bits, bits);
        from = phone->statuses.size();
    };

    harness->command("silence on");
    expectToldOnce(kStatusSilent);
    harness->command("silence off");
    expectToldOnce(0);

    // A block that does not fit the FIFO is dropped whole before any packet is cut from it.
    harness->command("burst 200000");
    expectToldOnce(kStatusAudioLost);
    // The FIFO's counter reaches the status in the tick after the one that reported the loss.
    const auto status = harness->currentStatus();
    ASSERT_TRUE(status);
    EXPECT_GE((*status)["fifoDroppedFrames"].integer(), 200000);

    harness->command("offline on");
    expectToldOnce(kStatusOffline);
}

TEST_F(StreamEndToEnd, APhoneThatSendsNothingIsClosedWhileOneAnsweringPingsStays)
{
    startHarness({"--receiver-timeout-ms", "1500"});
    SimulatedPhone answering("answering");
    ASSERT_TRUE(pairByQr(*harness, answering));
    SimulatedPhone quiet("quiet");
    quiet.answerPings = false;
    ASSERT_TRUE(pairByQr(*harness, quiet));
    const std::size_t from = harness->mark();

    const std::string closed = "closing \"quiet\": receiver timed out";
    auto logged = [&](const std::string& line)
    {
        const auto lines = harness->logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    ASSERT_TRUE(answering.readUntil([&] { return logged(closed); }, 5000ms));
    EXPECT_TRUE(quiet.waitUntilClosed());
    // The phone that answers was authenticated first, so only its PONGs can have kept it.
    EXPECT_FALSE(logged("closing \"answering\": receiver timed out"));
    EXPECT_FALSE(answering.isClosed());
    EXPECT_TRUE(harness->waitForStatus(
        [](const Json& s) { return s["phones"].size() == 1 && s["phones"][0]["name"].text == "answering"; },
        5000ms, from));
}

TEST_F(StreamEndToEnd, PhonesArePingedEverySecondAndTheirRoundTripIsShown)
{
    startHarness();
    auto phone = listener("pinged", 0, 0);
    ASSERT_TRUE(phone->readUntil([&] { return phone->pingTimes.size() >= 3; }, 5000ms));
    for (std::size_t i = 1; i < phone->pingTimes.size(); ++i)
    {
        const double gap =
            std::chrono::duration<double>(phone->pingTimes[i] - phone->pingTimes[i - 1]).count();
        EXPECT_GT(gap, 0.9);
        EXPECT_LT(gap, 1.5);
    }
    // The first PONG was taken a second ago, well before the last status rebuild.
    const auto status = harness->currentStatus();
    ASSERT_TRUE(status);
    EXPECT_GE((*status)["rttMs"].number, 0.0);
    EXPECT_LT((*status)["rttMs"].number, 1000.0);
}

TEST_F(StreamEndToEnd, PongFromTheFutureGivesNoRoundTrip)
{
    startHarness();
    auto phone = listener("time traveller", 0, 0);
    phone->answerPings = false;
    const auto ahead = static_cast<std::uint64_t>(steadyNanoseconds()) + 3600ull * 1000000000ull;
    ASSERT_TRUE(phone->sendFrame(MessageType::pong, u64Payload(ahead)));
    ASSERT_TRUE(phone->sendFrame(MessageType::pong, u64Payload(std::numeric_limits<std::uint64_t>::max())));
    // Ask for the status only after the engine has read both PONGs: its answer to a PING sent after them
    // proves it.
    ASSERT_TRUE(phone->sendFrame(MessageType::ping, u64Payload(7)));
    ASSERT_TRUE(phone->readUntil([&] { return !phone->pongs.empty(); }, 5000ms));
    const auto status = harness->currentStatus();
    ASSERT_TRUE(status);
    ASSERT_EQ((*status)["phones"].size(), 1u);
    EXPECT_EQ((*status)["phones"][0]["rttMs"].number, -1.0);
}

TEST_F(StreamEndToEnd, SlowReaderLosesPacketsAndIsThenClosedAsStale)
{
    startHarness();
    SimulatedPhone phone("slow");
    phone.receiveBufferBytes = 4096;
    ASSERT_TRUE(pairByQr(*harness, phone));
    ASSERT_TRUE(phone.listen(0));
    const std::size_t from = harness->mark();
    // The phone reads nothing from here on.
    ASSERT_TRUE(harness->waitForLog("closing \"slow\": stream stale (network backlog)", 5000ms, from));
    const auto status = harness->currentStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["staleDisconnects"].integer(), 1);
    EXPECT_GT((*status)["packetsDropped"].integer(), 0);
    EXPECT_TRUE(phone.waitUntilClosed(5000ms));
}

} // namespace
} // namespace brovanelle::test
