/*
 * Exercises the ring through its indices, slots and counters: the starting state, refused blocks,
 * non-finite samples, format changes, and a run with a writer and a reader on separate threads.
 * Block builds planar input whose values encode frame and channel, so a misplaced sample shows as
 * a wrong number. Space is made either through take() or by storing the indices directly. The
 * indices count frames and run on past the capacity, while frame() maps them onto the storage. The
 * threaded test logs refused blocks itself and reconciles that log with what the reader received.
 */
#include "engine/audio/AudioFifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using brovanelle::AudioFifo;

namespace
{
// A block of `channels` planar channels where sample i of channel c is base + i * 16 + c.
struct Block
{
    Block(std::size_t channels, std::size_t frames, float base = 0.0f)
        : samples(channels, std::vector<float>(frames))
    {
        // With base 0, sample 2 of channel 1 is 33. Up to 16 channels the values within a block
        // stay distinct, and with 48000 frames they stay below 2^24, so float holds them exactly.
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < frames; ++i)
                samples[c][i] = base + static_cast<float>(i * 16 + c);
        for (auto& channel : samples)
            pointers.push_back(channel.data());
    }
    std::vector<std::vector<float>> samples;
    // These point into this object's own vectors, so they hold only while samples is not resized
    // and the block is not copied.
    std::vector<const float*> pointers;
};

// The reader's side of the ring, as the engine works it.
std::uint64_t take(AudioFifo& fifo, std::uint64_t maxFrames)
{
    // The writer advances this index, so it is read with acquire before any slot behind it;
    // readIndex belongs to the reader, so relaxed is enough there.
    const std::uint64_t written = fifo.writeIndex.load(std::memory_order_acquire);
    const std::uint64_t taken = fifo.readIndex.load(std::memory_order_relaxed);
    // The difference is the number of waiting frames, which needs written >= taken because both
    // are unsigned. With 96000 written, none taken and a limit of 480, n is 480.
    const std::uint64_t n = std::min(written - taken, maxFrames);
    // Release hands the slots back to the writer only after the reader is done with them.
    fifo.readIndex.store(taken + n, std::memory_order_release);
    return n;
}
} // namespace

TEST(AudioFifo, startsEmptyWithStereoFormat)
{
    AudioFifo fifo;
    EXPECT_EQ(fifo.capacity, 96000u);
    EXPECT_EQ(fifo.channels.load(), 2u);
    EXPECT_EQ(fifo.layoutId.load(), 2);
    EXPECT_EQ(fifo.generation.load(), 0u);
    EXPECT_EQ(fifo.writeIndex.load(), 0u);
    EXPECT_FALSE(fifo.overflowed.load());
    // The storage is 96000 frames of twelve slots each, and it starts as silence even in the slots
    // that the stereo format does not use.
    EXPECT_TRUE(
        std::all_of(fifo.data.get(), fifo.data.get() + 96000 * 12, [](float x) { return x == 0.0f; }));
}

// A block goes in whole or not at all. After the refused single frame and the refused 481 frames
// the counter stands at 1 + 481 = 482.
TEST(AudioFifo, fullRingDropsWholeBlocksAndCountsThem)
{
    AudioFifo fifo;
    Block big(2, 48000);
    ASSERT_TRUE(fifo.write(big.pointers.data(), 2, 48000));
    // The second block fills the ring to its last frame: no frame is held in reserve to tell full
    // from empty.
    ASSERT_TRUE(fifo.write(big.pointers.data(), 2, 48000));
    EXPECT_EQ(fifo.writeIndex.load(), 96000u);

    Block one(2, 1);
    EXPECT_FALSE(fifo.write(one.pointers.data(), 2, 1));
    EXPECT_EQ(fifo.droppedFrames.load(), 1u);
    EXPECT_TRUE(fifo.overflowed.load());
    // A refused block leaves the write index alone, so the reader never sees part of it.
    EXPECT_EQ(fifo.writeIndex.load(), 96000u);

    ASSERT_EQ(take(fifo, 480), 480u);
    Block packet(2, 481, 7.0f);
    EXPECT_FALSE(fifo.write(packet.pointers.data(), 2, 481)) << "one frame more than the free space";
    EXPECT_EQ(fifo.droppedFrames.load(), 482u);
    EXPECT_TRUE(fifo.write(packet.pointers.data(), 2, 480)) << "exactly the free space";
    // 96000 + 480: the index keeps counting past the capacity instead of wrapping.
    EXPECT_EQ(fifo.writeIndex.load(), 96480u);
    // Frame 96000 wrapped onto the slots of frame 0.
    EXPECT_EQ(fifo.frame(96000), fifo.data.get());
    // The packet's base is 7, so its first frame holds 7 in channel 0 and 8 in channel 1.
    EXPECT_EQ(fifo.data[0], 7.0f);
    EXPECT_EQ(fifo.data[1], 8.0f);
}

// Only NaN and the infinities become zero. The largest finite values must not be clamped, nor the
// smallest denormal flushed.
TEST(AudioFifo, nonFiniteSamplesArriveAsZero)
{
    const float inputs[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::lowest(),
                            std::numeric_limits<float>::denorm_min(),
                            -0.5f};
    const float expected[] = {0.0f,
                              0.0f,
                              0.0f,
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::lowest(),
                              std::numeric_limits<float>::denorm_min(),
                              -0.5f};
    const float* channel = inputs;
    AudioFifo fifo;
    fifo.setFormat(1, 1);
    ASSERT_TRUE(fifo.write(&channel, 1, std::size(inputs)));
    for (std::size_t i = 0; i < std::size(inputs); ++i)
        EXPECT_EQ(fifo.frame(i)[0], expected[i]) << "sample " << i;
}

// A write touches just the slots of its own channels. Sixteen channels fill all twelve slots and
// the rest are ignored; a one-channel write over the same frames must then leave slots 1 to 11 as
// they were.
TEST(AudioFifo, slotsOutsideTheBlockKeepTheirValues)
{
    AudioFifo fifo;
    Block wide(16, 4, 1000.0f);
    ASSERT_TRUE(fifo.write(wide.pointers.data(), 16, 4));
    for (std::uint64_t k = 0; k < 4; ++k)
        for (std::uint64_t c = 0; c < 12; ++c)
            EXPECT_EQ(fifo.frame(k)[c], 1000.0f + static_cast<float>(k * 16 + c));

    // Rewind the ring so that the next write lands on the same frames.
    fifo.readIndex.store(4);
    // With 4 frames taken and 96000 written, exactly 4 are free, and frames 96000 to 96003 share
    // the slots of frames 0 to 3.
    fifo.writeIndex.store(96000);
    Block narrow(1, 4, -1.0f);
    ASSERT_TRUE(fifo.write(narrow.pointers.data(), 1, 4));
    for (std::uint64_t k = 0; k < 4; ++k)
    {
        EXPECT_EQ(fifo.frame(k)[0], -1.0f + static_cast<float>(k * 16));
        for (std::uint64_t c = 1; c < 12; ++c)
            EXPECT_EQ(fifo.frame(k)[c], 1000.0f + static_cast<float>(k * 16 + c));
    }
}

// Without frames there is nothing to read, so a null channel array is accepted, the write succeeds
// and neither counter moves.
TEST(AudioFifo, emptyWriteStoresNothing)
{
    AudioFifo fifo;
    EXPECT_TRUE(fifo.write(nullptr, 2, 0));
    EXPECT_EQ(fifo.writeIndex.load(), 0u);
    EXPECT_EQ(fifo.droppedFrames.load(), 0u);
}

// The steps run in order on one FIFO, each compared with the format the previous one stored. The
// comparison uses the clamped count: 40 is stored as 12, so a later 12 with the same id changes
// nothing.
TEST(AudioFifo, formatChangesBumpTheGeneration)
{
    struct Step
    {
        std::uint64_t channels;
        std::uint8_t layoutId;
        std::uint64_t storedChannels;
        // The total after the step, not the increase.
        std::uint32_t generation;
    };
    const Step steps[] = {
        {2, 2, 2, 0},   // what it starts with
        {10, 5, 10, 1}, // 5.1.4
        {10, 5, 10, 1}, // the same again
        {10, 6, 10, 2}, // 7.1.2: only the id differs
        {0, 1, 1, 3},   // clamped up to one slot
        {40, 7, 12, 4}, // clamped down to twelve
        {12, 7, 12, 4}, // the clamped count again
    };
    AudioFifo fifo;
    for (const auto& step : steps)
    {
        fifo.setFormat(step.channels, step.layoutId);
        EXPECT_EQ(fifo.channels.load(), step.storedChannels) << "after " << step.channels;
        EXPECT_EQ(fifo.layoutId.load(), step.layoutId);
        EXPECT_EQ(fifo.generation.load(), step.generation);
    }
}

// One writer and one reader on their own threads. Every sample carries its frame's sequence number, so
// the reader can tell order, whole-block drops and the exact count of dropped frames.
TEST(AudioFifo, writerAndReaderThreadsKeepOrderAndCountDrops)
{
    constexpr std::uint64_t kChannels = 3;
    // About 31 times the ring's length, so the slots are reused many times over.
    constexpr std::uint64_t kTotalFrames = 3'000'000;
    auto fifo = std::make_unique<AudioFifo>();
    fifo->setFormat(kChannels, 3);

    struct WriterLog
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped; // first sequence number, frames
        std::uint64_t droppedFrames = 0;
    } log; // the writer's alone until it has finished
    std::atomic<bool> writerFinished{false};

    std::thread writer(
        [&]
        {
            std::mt19937 random(1234);
            std::uniform_int_distribution<std::uint64_t> sizes(1, 4096);
            std::vector<std::vector<float>> channels(kChannels, std::vector<float>(4096));
            std::vector<const float*> pointers;
            for (auto& channel : channels)
                pointers.push_back(channel.data());
            // Sequence numbers stay exact in float up to 2^24; the ring's slots hold them split in two.
            std::uint64_t sequence = 0;
            while (sequence < kTotalFrames)
            {
                const std::uint64_t n = std::min(sizes(random), kTotalFrames - sequence);
                for (std::uint64_t i = 0; i < n; ++i)
                {
                    // Sequence number 10000 becomes 1808 here and 2 in the next channel; the
                    // reader rebuilds it as 2 * 4096 + 1808.
                    channels[0][i] = static_cast<float>((sequence + i) % 4096);
                    channels[1][i] = static_cast<float>((sequence + i) / 4096);
                    // A constant that neither half of a sequence number can equal, so a sample in
                    // the wrong slot is noticed.
                    channels[2][i] = -1.0f;
                }
                if (!fifo->write(pointers.data(), kChannels, n))
                {
                    log.dropped.emplace_back(sequence, n);
                    log.droppedFrames += n;
                }
                // A refused block is not retried: the sequence moves on regardless, which leaves
                // the gap the reader's side is checked for.
                sequence += n;
            }
            writerFinished.store(true, std::memory_order_release);
        });

    std::vector<std::uint64_t> received;
    received.reserve(kTotalFrames);
    std::mt19937 random(99);
    std::uniform_int_distribution<std::uint64_t> reads(1, 1024);
    bool sawOverflow = false;
    std::uint64_t wrongSlots = 0;
    while (true)
    {
        // The exchange reads and clears the flag in one step, so a drop between a separate read
        // and clear cannot be lost.
        sawOverflow |= fifo->overflowed.exchange(false);
        // Seen finished before the index is read, the writer has nothing more to come after it.
        const bool finished = writerFinished.load(std::memory_order_acquire);
        const std::uint64_t written = fifo->writeIndex.load(std::memory_order_acquire);
        const std::uint64_t taken = fifo->readIndex.load(std::memory_order_relaxed);
        if (written == taken)
        {
            if (finished)
                break;
            std::this_thread::yield();
            continue;
        }
        const std::uint64_t n = std::min(written - taken, reads(random));
        for (std::uint64_t i = 0; i < n; ++i)
        {
            const float* slots = fifo->frame(taken + i);
            received.push_back(static_cast<std::uint64_t>(slots[1]) * 4096 +
                               static_cast<std::uint64_t>(slots[0]));
            wrongSlots += slots[2] != -1.0f ? 1 : 0;
        }
        // Published only after the frames are copied out; any earlier, the writer could overwrite
        // slots still being read.
        fifo->readIndex.store(taken + n, std::memory_order_release);
        // Read slower than the writer now and then, so that the ring fills and blocks get dropped.
        if (received.size() % 7 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // After the join the log can be read without synchronization. The flag is collected once more,
    // as a drop may have set it after the loop's last exchange.
    writer.join();
    sawOverflow |= fifo->overflowed.exchange(false);

    EXPECT_EQ(wrongSlots, 0u);
    EXPECT_EQ(fifo->droppedFrames.load(), log.droppedFrames);
    // Each frame was either received or refused, so the two counts add up to all that was
    // produced.
    EXPECT_EQ(received.size() + log.droppedFrames, kTotalFrames);
    EXPECT_EQ(sawOverflow, !log.dropped.empty());

    // What arrived is every frame in order, except exactly the dropped blocks.
    std::size_t nextDrop = 0;
    std::uint64_t expected = 0;
    for (const std::uint64_t sequence : received)
    {
        // A loop, because blocks refused in a row leave adjacent gaps. A drop of 300 frames at
        // 5000 moves the expected number from 5000 to 5300.
        while (nextDrop < log.dropped.size() && log.dropped[nextDrop].first == expected)
            expected += log.dropped[nextDrop++].second;
        // Drops after the last received frame are not walked here; the totals above cover them.
        ASSERT_EQ(sequence, expected);
        ++expected;
    }
}
