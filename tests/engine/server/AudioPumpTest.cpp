// The stream as the audio pump cuts it, driven step by step on the in-memory transport: the STATUS bits
// and a phone that stops reading.

#include <gtest/gtest.h>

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
