// The stream as a listening phone receives it from a running engine over loopback: formats, the tones in
// their channels, the compact and fold-down forms and new epochs. (STATUS bits, keep-alives and the time
// limits are stepped through in tests/engine/server.)

#include <gtest/gtest.h>

#include <cstdint>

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

// Picks one channel out of interleaved samples by starting at its offset and stepping by the
// channel count. With 2 channels, channel 1 reads indexes 1, 3, 5 and so on, over samples.size() /
// 2 frames. The channel must be below the channel count. The rate is fixed because the stream is
// 48 kHz whatever the source rate is.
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
        // The list can hold packets of several epochs, and numbering restarts with each, so the
        // others must not advance the count.
        if (packet.epoch != epoch)
            continue;
        // A fatal assertion here leaves only this helper, not the calling test. An epoch without
        // packets passes, so callers must first make sure that audio arrived.
        ASSERT_EQ(packet.header.packetNumber, expected);
        // Each packet holds 480 frames, so packet 3 has to start at position 1440.
        ASSERT_EQ(packet.header.samplePosition, expected * 480);
        ++expected;
    }
}

// One source setup and what the phone should see of it. The rate and layout go to the harness; the
// channel count is only an expectation and has to agree with the layout.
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
// GCC defines this macro, while Clang answers through __has_feature. That query sits in a nested
// #if because a preprocessor without it could not parse the call.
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
    // Only cases that need rate conversion and have more than two channels are skipped: 44100 and
    // 96000 Hz with 6 or 12 channels. Stereo at any rate and surround at 48000 Hz still run.
    if (kThreadSanitizer && c.rate != 48000 && c.channels > 2)
        GTEST_SKIP() << "under the thread sanitizer, converting this many channels is slower than real time";
    // The int casts make the arguments read "44100" rather than "44100.000000". The wrapper is
    // needed because a fatal failure inside startHarness returns only from that method, and the
    // next line dereferences the harness.
    ASSERT_NO_FATAL_FAILURE(
        startHarness({"--rate", std::to_string(int(c.rate)), "--layout", std::to_string(int(c.layout))}));
    // This comes before pairing because pairByQr reads the URI from the status and gives up while
    // the window is closed.
    ASSERT_TRUE(openPairing(*harness));
    // Without the multichannel capability the surround cases would be folded down to stereo.
    SimulatedPhone phone("Listener", kCapabilityMultichannel);
    ASSERT_TRUE(pairByQr(*harness, phone));
    ASSERT_TRUE(phone.listen(0));

    const ReceivedFormat format = phone.formats.back();
    EXPECT_EQ(format.format.sampleRate, 48000u);
    EXPECT_EQ(format.format.channels, c.channels);
    EXPECT_EQ(format.format.layoutId, c.layout);
    // The phone neither announces 24-bit support nor asks for the compact form, so float is
    // expected for the surround layouts too.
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
        // Test names allow only letters, digits and underscores, and must be unique; this gives
        // names such as "44100Hz_6ch".
        return std::to_string(int(testInfo.param.rate)) + "Hz_" + std::to_string(testInfo.param.channels) +
               "ch";
    });

class StreamEndToEnd : public EngineEndToEnd
{
protected:
    // Starts the harness with its pairing window open.
    void startHarness(std::vector<std::string> extra = {})
    {
        // This method hides the base one rather than overriding it, so the base call is explicit.
        // If it fails, the check returns before the harness is used.
        ASSERT_NO_FATAL_FAILURE(EngineEndToEnd::startHarness(std::move(extra)));
        ASSERT_TRUE(openPairing(*harness));
    }

    // Pairs a new phone and starts its stream; the window must already be open. ASSERT macros
    // can't be used in a function that returns a value, so a failed step is recorded and the phone
    // is still returned.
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
    // The capabilities and options are what the phone sends; the last three fields are the format
    // it should get back.
    struct Variant
    {
        const char* name;
        std::uint32_t capabilities;
        std::uint32_t options;
        std::uint8_t channels;
        std::uint8_t layout;
        std::uint8_t encoding;
    };
    // Compact audio needs the option, the 24-bit capability and a multichannel result together.
    // "compact unsupported" lacks the capability and gets float, and "asks for stereo" gets float
    // because its result has two channels.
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
    // All phones listen before the first is analysed, so one source serves every form at once. The
    // order matters: phones[i] is checked against variants[i].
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
            // FAIL ends the whole test, so the variants after this one are not checked.
            FAIL() << v.name << ": no unbroken 0.3 s of audio; connection "
                   << (phones[i]->isClosed() ? "closed (" + phones[i]->closeReason() + ")"
                                             : std::string("open"))
                   << "; the engine said:\n"
                   << logText;
        }
        if (v.channels == 12)
        {
            // Nothing is folded here, so each channel should carry its own tone at full amplitude.
            for (std::size_t ch = 0; ch < 12; ++ch)
                EXPECT_NEAR(amplitudeIn(samples, 12, ch, testToneHz(ch)), kTestToneAmplitude, 0.02)
                    << v.name << " channel " << ch;
            continue;
        }
        // The fold-down: left takes channels 0, 2 and the even surround channels at 1/sqrt(2), right
        // channels 1, 2 and the odd ones; the low-frequency channel 3 reaches neither.
        const double half = kTestToneAmplitude * 0.70710677;
        // The index is the source channel and the value is its expected amplitude in this output.
        // Source channel 4 is at half on the left and 0 on the right, and channel 5 is the
        // reverse.
        const double left[12] = {kTestToneAmplitude, 0, half, 0, half, 0, half, 0, half, 0, half, 0};
        const double right[12] = {0, kTestToneAmplitude, half, 0, 0, half, 0, half, 0, half, 0, half};
        // Both outputs are measured at all twelve source frequencies, so the zeros also catch a
        // tone that leaks into the wrong side.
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
    // Audio has to be flowing first, so that the second LISTEN meets a running stream.
    ASSERT_TRUE(phone->readUntil([&] { return phone->audio.size() >= 3; }, 5000ms));
    // The status showed "connected" before LISTEN too: only a line after the STOP counts.
    const std::size_t beforeStop = harness->mark();
    ASSERT_TRUE(phone->sendFrame(MessageType::listen, listenPayload(kOptionStereo)));
    ASSERT_TRUE(phone->sendStop());
    // The frames go out in order on one connection, so once the STOP is logged the LISTEN before
    // it has been received too.
    ASSERT_TRUE(harness->waitForLog("\"twice\" stopped listening", 5000ms, beforeStop));
    phone->drain();
    // A second LISTEN that restarted the stream would have added another format here.
    EXPECT_EQ(phone->formats.size(), 1u);
    ASSERT_TRUE(harness->waitForStatus([](const Json& s) { return s["state"].text == "connected"; }, 5000ms,
                                       beforeStop));
    // No packet is cut for it any more: a PING still comes, AUDIO does not.
    phone->audio.clear();
    // A new PING shows that the connection still delivers, so the empty audio list below can't be
    // blamed on a dead link.
    const std::size_t pings = phone->pings.size();
    ASSERT_TRUE(phone->readUntil([&] { return phone->pings.size() > pings; }, 5000ms));
    EXPECT_TRUE(phone->audio.empty());
}

TEST_F(StreamEndToEnd, StereoSourceIsAlwaysFloatWhateverThePhoneAsks)
{
    // No layout is passed, so this relies on the harness starting with a stereo source.
    startHarness();
    auto phone = listener("compact", kCapabilityMultichannel | kCapabilityInt24, kOptionCompact);
    EXPECT_EQ(phone->formats.back().format.encoding, Encoding::float32);
    EXPECT_EQ(phone->formats.back().format.channels, 2);
}

// A harness command, the format that phones should get after it, and the text the log should show.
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
    // Both phones can take multichannel audio, so the new layout reaches them without a fold-down.
    auto first = listener("one", kCapabilityMultichannel, 0);
    auto second = listener("two", kCapabilityMultichannel, 0);
    const std::uint32_t epoch = first->formats.back().epoch;
    ASSERT_TRUE(first->readUntil([&] { return first->audio.size() >= 5; }, 5000ms));
    // Marked before the command, so the log checks at the end can't match lines from the start of
    // the stream.
    const std::size_t from = harness->mark();
    harness->command(change.command);
    for (SimulatedPhone* phone : {first.get(), second.get()})
    {
        // Waits for a packet of a later epoch, not just for its format, since the checks below
        // look at that packet.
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
        // One command must advance the epoch by exactly one, for both phones: from 1 to 2, say. An
        // extra restart would fail here.
        EXPECT_EQ(format.epoch, epoch + 1);
        EXPECT_EQ(format.format.channels, change.channels);
        EXPECT_EQ(format.format.layoutId, change.layout);
        // The new format comes before any packet of its epoch, and that epoch starts at packet 0.
        const ReceivedAudio* firstOfEpoch = nullptr;
        // Keeps the earliest arrival of the epoch. The pointer refers into the phone's list, so
        // nothing may be read from the phone while it is in use.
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

// The rate case keeps two channels and the stereo layout, yet still has to start a new epoch. In
// "layout 3 3" the expected result is three channels with an unknown layout.
INSTANTIATE_TEST_SUITE_P(
    RateAndLayout, FormatChanges,
    ::testing::Values(FormatChange{"rate 44100", 2, LayoutId::stereo,
                                   "source rate 44100 Hz \xE2\x86\x92 48000 Hz"},
                      FormatChange{"layout 3", 6, LayoutId::surround51, "channel layout 5.1 (6 ch)"},
                      FormatChange{"layout 3 3", 3, LayoutId::unknown, "channel layout Unknown (3 ch)"}),
    [](const auto& testInfo)
    {
        std::string name = testInfo.param.command;
        // Spaces aren't allowed in test names, so "layout 3 3" becomes "layout_3_3", which stays
        // distinct from "layout_3".
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

} // namespace
} // namespace brovanelle::test
