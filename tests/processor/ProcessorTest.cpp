/*
 * Drives a processor by hand, block by block, and checks which bus layouts it accepts, what it
 * puts into its FIFO, what its meters report and what it leaves in the host's buffer. Most tests
 * follow one path: make a processor, prepare it for a layout, set its flags directly, call
 * processBlock once, then read FIFO frames and counters. The replaced allocation operators and the
 * mutex lock wrapper serve the last two tests, where a scoped watch counts what the calling thread
 * does inside processBlock.
 */
#include "processor/BrovanelleProcessor.h"
#include "tests/processor/ProcessorFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <dlfcn.h>
#include <limits>
#include <new>
#include <pthread.h>

// Allocations and mutex locks made by the thread that is being watched are counted, so a test can show
// that the audio path does neither.
namespace
{
// Thread-local, so work done by other threads while the watch is on is left out of the counts. The
// counters themselves are shared by the whole program.
thread_local bool watching = false;
std::atomic<int> allocations{0};
std::atomic<int> locks{0};
} // namespace

// The replaced operators pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    if (watching)
        allocations.fetch_add(1);
    // malloc may return null for zero bytes, but operator new must give a valid pointer, so a
    // request for 0 asks for 1 instead.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    // Forwards to the single-object operator, so an array allocation is counted once, there.
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

// Being defined under the library's own name, this takes the calls meant for pthread_mutex_lock.
// RTLD_NEXT finds the next definition in the search order, which does the real locking. A plain
// call by name would come back here without end.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (watching)
        locks.fetch_add(1);
    return real(mutex);
}

namespace
{
using Set = juce::AudioChannelSet;

// Watches the current thread for the length of a scope. The counters are cleared before the flag
// goes up and keep their values after it goes down, so a test reads them once the scope has closed
// and the assertions' own allocations stay out. Scopes don't nest: an inner one would clear the
// counts and end the watch early.
struct ScopedWatch
{
    ScopedWatch()
    {
        allocations = 0;
        locks = 0;
        watching = true;
    }
    ~ScopedWatch() { watching = false; }
};

using brovanelle::test::layoutOf;
using brovanelle::test::makeProcessor;
using brovanelle::test::prepare;

// Host channel k carries the constant k + 1, so a stream slot tells which host channel fed it.
juce::AudioBuffer<float> numberedBlock(int channels, int frames)
{
    // Values start at 1 rather than 0, so a slot fed by channel 0 can be told from a silent one.
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), static_cast<float>(c + 1), frames);
    return buffer;
}

std::uint64_t waiting(const brovanelle::AudioFifo& fifo)
{
    return fifo.writeIndex.load() - fifo.readIndex.load();
}
} // namespace

// Each layout is asked of both kinds of processor. The surround rows differ between the two: the
// plug-in takes them and the standalone refuses them. In the rows that both refuse, either input
// and output differ or the set is outside the supported table.
TEST(ProcessorLayouts, acceptsMatchingStereoMonoAndTheSurroundTable)
{
    struct Case
    {
        const char* what;
        Set input;
        Set output;
        bool plugin;
        bool standalone;
    };
    const Case cases[] = {
        {"stereo", Set::stereo(), Set::stereo(), true, true},
        {"mono", Set::mono(), Set::mono(), true, true},
        {"5.1", Set::create5point1(), Set::create5point1(), true, false},
        {"7.1", Set::create7point1(), Set::create7point1(), true, false},
        {"5.1.4", Set::create5point1point4(), Set::create5point1point4(), true, false},
        {"7.1.2", Set::create7point1point2(), Set::create7point1point2(), true, false},
        {"7.1.4", Set::create7point1point4(), Set::create7point1point4(), true, false},
        {"stereo in, mono out", Set::stereo(), Set::mono(), false, false},
        {"5.1 in, stereo out", Set::create5point1(), Set::stereo(), false, false},
        {"7.1.4 in, 7.1.2 out", Set::create7point1point4(), Set::create7point1point2(), false, false},
        {"LCR", Set::createLCR(), Set::createLCR(), false, false},
        {"quadraphonic", Set::quadraphonic(), Set::quadraphonic(), false, false},
        {"5.0", Set::create5point0(), Set::create5point0(), false, false},
        {"7.0", Set::create7point0(), Set::create7point0(), false, false},
        {"7.1 SDDS", Set::create7point1SDDS(), Set::create7point1SDDS(), false, false},
        {"disabled", Set::disabled(), Set::disabled(), false, false},
    };
    auto plugin = makeProcessor(false);
    auto standalone = makeProcessor(true);
    // A processor of the wrong kind would make the whole table meaningless, so this stops the
    // test, while a failing row below lets the others run.
    ASSERT_FALSE(plugin->isStandalone());
    ASSERT_TRUE(standalone->isStandalone());
    for (const auto& c : cases)
    {
        EXPECT_EQ(plugin->checkBusesLayoutSupported(layoutOf(c.input, c.output)), c.plugin) << c.what;
        EXPECT_EQ(standalone->checkBusesLayoutSupported(layoutOf(c.input, c.output)), c.standalone) << c.what;
    }
}

TEST(ProcessorLayouts, eachSurroundChannelLandsInItsStreamSlot)
{
    struct Case
    {
        Set set;
        std::uint8_t layoutId;
        const char* name;
        // Indexed by stream slot, holding the bus channel expected there. For 7.1.4, slot 6 names
        // channel 10, so with the numbered block it must read 11, and slot 8 names channel 6 and
        // must read 7.
        std::vector<int> hostChannelOfSlot;
    };
    const Case cases[] = {
        {Set::stereo(), 2, "Stereo", {0, 1}},
        {Set::create5point1(), 3, "5.1", {0, 1, 2, 3, 4, 5}},
        {Set::create7point1(), 4, "7.1", {0, 1, 2, 3, 4, 5, 6, 7}},
        {Set::create5point1point4(), 5, "5.1.4", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {Set::create7point1point2(), 6, "7.1.2", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // The rear pair comes before the four heights in the stream, after them on the bus.
        {Set::create7point1point4(), 7, "7.1.4", {0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9}},
    };
    for (const auto& c : cases)
    {
        // A new processor for each row, so the FIFO's count starts from zero and nothing of the
        // previous layout remains.
        auto processor = makeProcessor(false);
        prepare(*processor, c.set);
        processor->sharing = true;
        EXPECT_EQ(processor->getLayoutName(), juce::String(c.name));
        auto& fifo = processor->fifo;
        const auto channels = c.hostChannelOfSlot.size();
        EXPECT_EQ(fifo.channels.load(), channels) << c.name;
        EXPECT_EQ(fifo.layoutId.load(), c.layoutId) << c.name;

        auto block = numberedBlock(c.set.size(), 64);
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        // Stops here if the block wasn't stored, since frame 63, the last of the block, is read
        // next.
        ASSERT_EQ(waiting(fifo), 64u) << c.name;
        for (std::size_t slot = 0; slot < channels; ++slot)
            EXPECT_EQ(fifo.frame(63)[slot], static_cast<float>(c.hostChannelOfSlot[slot] + 1))
                << c.name << " slot " << slot;
    }
}

TEST(ProcessorAudioPath, monoAndSingleInputSendChannelZeroOnBothSides)
{
    juce::MidiBuffer midi;
    auto mono = makeProcessor(false);
    prepare(*mono, Set::mono());
    mono->sharing = true;
    // A mono bus still makes a two-slot stream, and both slots carry the one channel.
    EXPECT_EQ(mono->fifo.channels.load(), 2u);
    auto monoBlock = numberedBlock(1, 32);
    mono->processBlock(monoBlock, midi);
    ASSERT_EQ(waiting(mono->fifo), 32u);
    EXPECT_EQ(mono->fifo.frame(0)[0], 1.0f);
    EXPECT_EQ(mono->fifo.frame(0)[1], 1.0f);

    auto standalone = makeProcessor(true);
    prepare(*standalone, Set::stereo());
    standalone->standaloneSource = 1; // the audio input, which goes through processBlock
    standalone->sharing = true;
    // The block has 2 in its second channel, so finding 1 in slot 1 shows that channel 0 was
    // copied over it.
    standalone->singleInputChannel = true;
    auto stereoBlock = numberedBlock(2, 32);
    standalone->processBlock(stereoBlock, midi);
    ASSERT_EQ(waiting(standalone->fifo), 32u);
    EXPECT_EQ(standalone->fifo.frame(0)[1], 1.0f);
}

TEST(ProcessorAudioPath, surroundStreamWithTooFewInputsSilencesTheOtherSlots)
{
    auto processor = makeProcessor(false);
    prepare(*processor, Set::create5point1());
    // The host drops to stereo without preparing again: the stream still has six slots.
    ASSERT_TRUE(processor->setBusesLayout(layoutOf(Set::stereo(), Set::stereo())));
    processor->sharing = true;
    auto& fifo = processor->fifo;
    // Fills the whole ring with a value that appears nowhere in the input. A slot that
    // processBlock skipped would still read 9, where a fresh buffer might happen to hold zeros.
    std::fill(fifo.data.get(), fifo.data.get() + fifo.capacity * fifo.kSlots, 9.0f);

    auto block = numberedBlock(2, 5000); // longer than the silence buffer
    juce::MidiBuffer midi;
    processor->processBlock(block, midi);
    ASSERT_EQ(waiting(fifo), 5000u);
    // The first and last frames and the pair on either side of 4096. Silence written for just the
    // first part of the block would leave 9 in the later frames.
    for (std::uint64_t k : {0u, 4095u, 4096u, 4999u})
    {
        EXPECT_EQ(fifo.frame(k)[0], 1.0f);
        EXPECT_EQ(fifo.frame(k)[1], 2.0f);
        for (int slot = 2; slot < 6; ++slot)
            EXPECT_EQ(fifo.frame(k)[slot], 0.0f) << "frame " << k << " slot " << slot;
    }
}

// A block that doesn't fit must leave the write index where it was, count all its frames as
// dropped and raise the overflow flag. Storing the part that fits would cut the audio in the
// middle of a block.
TEST(ProcessorAudioPath, aStereoBlockIsStoredOrDroppedWhole)
{
    struct Case
    {
        const char* what;
        std::uint64_t freeFrames;
        int blockFrames;
        bool stored;
    };
    const Case cases[] = {
        {"fits", 9000, 8192, true},
        {"exactly the free space", 8192, 8192, true},
        {"one frame too many", 8191, 8192, false},
        {"room for the first half only", 5000, 8192, false},
    };
    for (const auto& c : cases)
    {
        auto processor = makeProcessor(false);
        prepare(*processor, Set::stereo());
        processor->sharing = true;
        auto& fifo = processor->fifo;
        // With the read index at 0, moving the write index here makes the ring look filled up to
        // the wanted free space. For 8191 free frames a block of 8192 is one too long, so the
        // index stays at start and 8192 frames are dropped. The capacity must be at least 9000, or
        // the first row's subtraction would wrap.
        const std::uint64_t start = fifo.capacity - c.freeFrames;
        fifo.writeIndex = start;

        auto block = numberedBlock(2, c.blockFrames);
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        const std::uint64_t blockFrames = static_cast<std::uint64_t>(c.blockFrames);
        EXPECT_EQ(waiting(fifo), start + (c.stored ? blockFrames : 0)) << c.what;
        EXPECT_EQ(fifo.droppedFrames.load(), c.stored ? 0 : blockFrames) << c.what;
        EXPECT_EQ(fifo.overflowed.load(), !c.stored) << c.what;
    }
}

// Peaks are measured from the input before sharing, offline rendering or mute decide what is sent,
// so all rows expect the same meters. Muting differs from not sharing: it still sends 48 frames,
// but of zeros, so the stream keeps its timing.
TEST(ProcessorAudioPath, metersMoveWhateverIsSent)
{
    struct Case
    {
        const char* what;
        bool sharing;
        bool offline;
        bool muted;
        std::uint64_t framesSent;
        float sentValue;
    };
    const Case cases[] = {
        {"sharing", true, false, false, 48, -0.75f},
        {"not sharing", false, false, false, 0, 0.0f},
        {"rendering offline", true, true, false, 0, 0.0f},
        {"muted", true, false, true, 48, 0.0f},
    };
    for (const auto& c : cases)
    {
        auto processor = makeProcessor(false);
        prepare(*processor, Set::create5point1());
        processor->sharing = c.sharing;
        processor->inputMuted = c.muted;
        processor->setNonRealtime(c.offline);
        juce::AudioBuffer<float> block(6, 48);
        block.clear();
        // The left peak is negative, so the meter must use the magnitude to give 0.75. On the
        // right a NaN follows the 0.5, and a careless maximum would let it replace the peak
        // already found.
        block.setSample(0, 10, -0.75f);
        block.setSample(1, 11, 0.5f);
        block.setSample(1, 12, std::numeric_limits<float>::quiet_NaN());
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);

        const auto peaks = processor->takePeaks();
        EXPECT_EQ(peaks.left, 0.75f) << c.what;
        EXPECT_EQ(peaks.right, 0.5f) << c.what;
        // Taking the peaks also resets them, so a second read without a new block gives 0.
        EXPECT_EQ(processor->takePeaks().left, 0.0f) << c.what;
        EXPECT_EQ(processor->renderingOffline.load(), c.offline) << c.what;

        auto& fifo = processor->fifo;
        ASSERT_EQ(waiting(fifo), c.framesSent) << c.what;
        if (c.framesSent > 0)
        {
            EXPECT_EQ(fifo.frame(10)[0], c.sentValue) << c.what;
            // Slot 1 is zero here as well, because the right channel's samples sit at frames 11
            // and 12, not 10.
            for (int slot = 1; slot < 6; ++slot)
                EXPECT_EQ(fifo.frame(10)[slot], 0.0f) << c.what;
        }
    }
}

TEST(ProcessorAudioPath, pluginPassesAudioThroughAndStandalonePlaysNothing)
{
    juce::MidiBuffer midi;
    for (const bool standalone : {false, true})
    {
        auto processor = makeProcessor(standalone);
        prepare(*processor, Set::stereo());
        processor->sharing = true;
        auto block = numberedBlock(2, 16);
        processor->processBlock(block, midi);
        // The plug-in hands the host's samples back unchanged, 1 and 2. The standalone clears
        // them, so its input isn't heard from the computer's own output.
        EXPECT_EQ(block.getSample(0, 5), standalone ? 0.0f : 1.0f);
        EXPECT_EQ(block.getSample(1, 5), standalone ? 0.0f : 2.0f);
    }
}

TEST(ProcessorAudioPath, emptyBlocksAreCountedButSendNothing)
{
    auto processor = makeProcessor(false);
    prepare(*processor, Set::stereo());
    processor->sharing = true;
    juce::AudioBuffer<float> empty(2, 0);
    juce::MidiBuffer midi;
    processor->processBlock(empty, midi);
    // The call counter goes up even without frames, so it tells that the host is calling, not that
    // audio is arriving.
    EXPECT_EQ(processor->blockCalls.load(), 1u);
    EXPECT_EQ(waiting(processor->fifo), 0u);
}

TEST(ProcessorAudioPath, processBlockNeitherAllocatesNorLocks)
{
    struct Case
    {
        const char* what;
        Set set;
        bool muted;
    };
    const Case cases[] = {
        {"stereo", Set::stereo(), false},
        {"7.1.4", Set::create7point1point4(), false},
        {"muted 7.1.4", Set::create7point1point4(), true},
    };
    for (const auto& c : cases)
    {
        auto processor = makeProcessor(false);
        prepare(*processor, c.set);
        processor->sharing = true;
        processor->inputMuted = c.muted;
        // Built before the watch begins, because the buffer allocates its own memory.
        auto block = numberedBlock(c.set.size(), 4096);
        juce::MidiBuffer midi;
        {
            ScopedWatch watch;
            // 30 blocks of 4096 are 122880 frames with nobody reading, so both the storing and the
            // dropping branch run under the watch. The dropped count checked below confirms that
            // the second was reached.
            for (int i = 0; i < 30; ++i) // enough to fill the ring and drop blocks too
                processor->processBlock(block, midi);
        }
        EXPECT_EQ(allocations.load(), 0) << c.what;
        EXPECT_EQ(locks.load(), 0) << c.what;
        EXPECT_GT(processor->fifo.droppedFrames.load(), 0u) << c.what;
    }
}

TEST(ProcessorAudioPath, theWatchSeesAllocationsAndLocks)
{
    // Guards the test above against a watch that sees nothing.
    std::mutex mutex;
    {
        ScopedWatch watch;
        auto* p = new int(3);
        asm volatile("" : : "g"(p) : "memory"); // keep the allocation from being elided
        delete p;
        // The guard is destroyed before the watch, so the unlock happens while still watched. It
        // adds nothing, as neither unlocking nor the delete above is counted, which is why exactly
        // one of each is expected.
        std::lock_guard<std::mutex> hold(mutex);
    }
    EXPECT_EQ(allocations.load(), 1);
    EXPECT_EQ(locks.load(), 1);
}
