// The stream as the audio pump cuts it, driven step by step on the in-memory transport: the samples a
// phone receives, the STATUS bits and a phone that stops reading.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/audio/SincResampler.h"
#include "engine/wire/WireFormat.h"
#include "tests/support/MemoryEngine.h"

namespace brovanelle::test
{
namespace
{

class AudioPump : public MemoryEngineTest
{
protected:
    // Plays the source (at the amplitude given) until the phone holds a frame more than `done` says,
    // at most for `ms`; false when it did not come.
    template <typename Done>
    bool playUntil(SimulatedPhone& phone, Done done, float amplitude, std::int64_t ms = 5000)
    {
        for (std::int64_t played = 0; played < ms; played += MemoryTransport::kTickMs)
        {
            play(MemoryTransport::kTickMs, amplitude);
            phone.drain();
            if (done())
                return true;
        }
        return false;
    }
};

struct SamplesCase
{
    const char* name;
    double sourceRate;
    std::uint64_t channels;
    std::uint8_t layout;
};

void PrintTo(const SamplesCase& c, std::ostream* out)
{
    *out << c.name;
}

class AudioPumpSamples : public AudioPump, public ::testing::WithParamInterface<SamplesCase>
{
};

// A phone hears the source's samples bit for bit, or at another source rate exactly what the resampler
// makes of them in one piece: whatever the sizes of the source's blocks, however the FIFO's reads of at
// most 1024 frames fall in them, across the ring's wrap, and with the frames left over from one packet
// carried into the next.
TEST_P(AudioPumpSamples, PacketsCarryTheSourceExactly)
{
    const SamplesCase c = GetParam();
    fifo.setFormat(c.channels, c.layout);
    StreamServer::Config settings = config();
    settings.sourceRate = c.sourceRate;
    startEngine(std::move(settings));
    engine->runFor(MemoryTransport::kTickMs); // takes the FIFO's format over
    SimulatedPhone phone("exact", kCapabilityMultichannel);
    ASSERT_TRUE(pairByQr(phone));
    ASSERT_TRUE(phone.listen(0)); // empties the FIFO: the stream starts with the next frame written
    const std::uint32_t epoch = phone.formats.back().epoch;
    ASSERT_EQ(phone.formats.back().format.channels, c.channels);

    // Values that differ from frame to frame and channel to channel, none of them silent.
    const auto sample = [](std::uint64_t frame, std::uint64_t channel)
    { return float((frame * 7919 + channel * 104729) % 65521 + 1) / 65536.0f - 0.5f; };
    const std::size_t blockSizes[] = {1, 173, 2048, 480, 37, 4000, 1024, 1023, 240, 3};
    constexpr std::uint64_t kFrames = 110000; // at least; past the ring's 96000
    std::vector<float> written;               // interleaved, as the phone receives it
    std::vector<std::vector<float>> block(c.channels);
    std::vector<const float*> pointers(c.channels);
    std::int64_t elapsedMs = 0;
    for (std::uint64_t frame = 0, b = 0; frame < kFrames; ++b)
    {
        const std::size_t n = blockSizes[b % std::size(blockSizes)];
        for (std::uint64_t ch = 0; ch < c.channels; ++ch)
        {
            block[ch].resize(n);
            for (std::size_t i = 0; i < n; ++i)
                block[ch][i] = sample(frame + i, ch);
            pointers[ch] = block[ch].data();
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint64_t ch = 0; ch < c.channels; ++ch)
                written.push_back(sample(frame + i, ch));
        ASSERT_TRUE(fifo.write(pointers.data(), c.channels, n));
        frame += n;
        // Time keeps up with the source: one pump reads several small blocks, or a part of a large one.
        while (double(elapsedMs + MemoryTransport::kTickMs) <= double(frame) * 1000.0 / c.sourceRate)
        {
            engine->runFor(MemoryTransport::kTickMs);
            elapsedMs += MemoryTransport::kTickMs;
            phone.drain();
        }
    }
    engine->runFor(100);
    phone.drain();
    ASSERT_EQ(status().packetsDropped, 0u);

    std::vector<float> expected = written;
    if (c.sourceRate != 48000.0)
    {
        expected.clear();
        SincResampler resampler(c.sourceRate, 48000.0, int(c.channels));
        resampler.process(written.data(), written.size() / c.channels, expected);
    }
    std::vector<float> heard;
    std::uint64_t nextPacket = 0;
    for (const ReceivedAudio& packet : phone.audio)
    {
        if (packet.epoch != epoch)
            continue;
        ASSERT_EQ(packet.header.packetNumber, nextPacket);
        ASSERT_EQ(packet.header.samplePosition, nextPacket * 480);
        ++nextPacket;
        heard.insert(heard.end(), packet.samples.begin(), packet.samples.end());
    }
    for (std::size_t i = 0; i < std::min(heard.size(), expected.size()); ++i)
        ASSERT_EQ(std::memcmp(&heard[i], &expected[i], sizeof(float)), 0)
            << "frame " << i / c.channels << ", channel " << i % c.channels << ": " << heard[i]
            << " instead of " << expected[i];
    // Every whole packet the source's frames complete; what is left waits for the next block.
    ASSERT_EQ(heard.size() / c.channels, expected.size() / c.channels / 480 * 480);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, AudioPumpSamples,
    ::testing::Values(SamplesCase{"Stereo48kHz", 48000.0, 2, LayoutId::stereo},
                      SamplesCase{"Surround714At48kHz", 48000.0, 12, LayoutId::surround714},
                      SamplesCase{"Stereo44kHz", 44100.0, 2, LayoutId::stereo},
                      SamplesCase{"Surround714At96kHz", 96000.0, 12, LayoutId::surround714}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(AudioPump, StatusBitsTellSilenceLossAndOfflineRendering)
{
    startEngine();
    SimulatedPhone phone("status");
    ASSERT_TRUE(pairByQr(phone));
    ASSERT_TRUE(phone.listen(0));

    // Each change comes in one STATUS: the pumps after it send none while the bits stay as they are, and
    // the loss bit is never followed by a STATUS that clears it.
    float amplitude = kTestToneAmplitude;
    std::size_t from = phone.statuses.size();
    auto expectToldOnce = [&](std::uint32_t bits)
    {
        ASSERT_TRUE(playUntil(
            phone, [&] { return phone.statuses.size() > from; }, amplitude))
            << bits;
        const std::size_t packets = phone.audio.size();
        ASSERT_TRUE(playUntil(
            phone, [&] { return phone.audio.size() >= packets + 20; }, amplitude))
            << bits;
        ASSERT_EQ(phone.statuses.size(), from + 1) << bits;
        EXPECT_EQ(phone.statuses[from].bits, bits);
        from = phone.statuses.size();
    };

    amplitude = 0.0f;
    expectToldOnce(kStatusSilent);
    amplitude = kTestToneAmplitude;
    expectToldOnce(0);

    // A block that does not fit the FIFO is dropped whole before any packet is cut from it.
    const std::vector<float> burst(200000, 0.25f);
    const float* const channels[] = {burst.data(), burst.data()};
    EXPECT_FALSE(fifo.write(channels, 2, burst.size()));
    expectToldOnce(kStatusAudioLost);
    // The FIFO's counter reaches the status in the tick after the one that reported the loss.
    EXPECT_GE(status().fifoDroppedFrames, 200000u);

    engine->nonRealtime.store(true);
    expectToldOnce(kStatusOffline);
}

TEST_F(AudioPump, SilenceIsToldOnlyAfterMoreThanASecond)
{
    startEngine();
    SimulatedPhone phone("status");
    ASSERT_TRUE(pairByQr(phone));
    ASSERT_TRUE(phone.listen(0));
    play(1000, 0.0f); // the tone never began: silent from the LISTEN on
    phone.drain();
    EXPECT_TRUE(phone.statuses.empty());
    play(MemoryTransport::kTickMs, 0.0f);
    phone.drain();
    ASSERT_EQ(phone.statuses.size(), 1u);
    EXPECT_EQ(phone.statuses[0].bits, kStatusSilent);
}

TEST_F(AudioPump, SlowReaderLosesPacketsAndIsThenClosedAsStale)
{
    startEngine();
    SimulatedPhone phone("slow");
    ASSERT_TRUE(pairByQr(phone));
    ASSERT_TRUE(phone.listen(0));
    play(100);
    phone.drain();
    ASSERT_FALSE(phone.audio.empty());
    const std::size_t from = mark();

    // The phone reads nothing from here on: the first buffer it leaves queued is the oldest, and the
    // connection goes within a few ticks of that buffer's 500 ms.
    engine->holdReading(phone.connectionId(), true);
    play(500);
    EXPECT_FALSE(engine->isClosed(phone.connectionId()));
    EXPECT_GT(status().packetsDropped, 0u); // over 200 ms queued, packets are withheld
    ASSERT_TRUE(playUntil(
        phone, [&] { return logged("closing \"slow\": stream stale (network backlog)", from); },
        kTestToneAmplitude, 20));
    const StreamServer::Status s = status();
    EXPECT_EQ(s.staleDisconnects, 1u);
    EXPECT_GT(s.packetsDropped, 0u);
    EXPECT_TRUE(phone.waitUntilClosed());
}

} // namespace
} // namespace brovanelle::test
