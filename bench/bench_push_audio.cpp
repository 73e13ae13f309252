// Cost of the audio path's FIFO write per block (processBlock -> pushAudio -> AudioFifo::write), for a
// stereo and a 7.1.4 stream, beside a plain memcpy of the same bytes. They take turns, batch by batch,
// so that all see the same load on the machine; each keeps its fastest batch, and the ratio of the two
// is printed with the goal beside it.
//
// The memcpy's destination lies 2048 bytes past its source modulo 4096. A destination just past the
// source modulo 4096 (16 bytes, as two heap blocks of these sizes fall) makes the processor take the
// copy's loads for ones that may depend on its earlier stores, and the copy runs some 20 times slower:
// such a baseline would flatter every ratio against it.
//
// Beside them, the same bytes copied by one memcpy into a ring as large as the FIFO's, block after block,
// so that the destination walks through 4.6 MB as the FIFO's write does and does not stay in the
// nearest caches. The FIFO's own layout costs more again: a stereo frame fills 8 of its 48 bytes.
//
//   bench_push_audio [--runs N]

#include "bench/BenchRuns.h"
#include "processor/BrovanelleProcessor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

using brovanelle::bench::Figures;
using Clock = std::chrono::steady_clock;
using Set = juce::AudioChannelSet;

constexpr int kBatches = 200;
// Frames per timed batch: long enough for the clock, short enough to find quiet moments.
constexpr int kBatchFrames = 65536;

struct Row
{
    int channels;
    int frames;
    Figures push, copy, ratio, intoRing, ringRatio;
};

// A sharing processor whose bus carries `channels` (2 or 12); null when the host layout or the stream
// format it gives is not the one asked for.
std::unique_ptr<BrovanelleProcessor> makeSharingProcessor(int channels, int frames)
{
    const Set set = channels == 2 ? Set::stereo() : Set::create7point1point4();
    const char* const layoutName = channels == 2 ? "Stereo" : "7.1.4";
    auto processor = std::make_unique<BrovanelleProcessor>();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    if (!processor->setBusesLayout(layout))
    {
        std::fprintf(stderr, "the %s layout was refused\n", layoutName);
        return nullptr;
    }
    processor->setRateAndBufferSizeDetails(48000.0, frames);
    processor->prepareToPlay(48000.0, frames);
    if (processor->getLayoutName() != layoutName ||
        processor->fifo.channels.load() != static_cast<std::uint64_t>(channels))
    {
        std::fprintf(stderr, "the stream is %s, not %s\n", processor->getLayoutName().toRawUTF8(),
                     layoutName);
        return nullptr;
    }
    processor->sharing = true;
    return processor;
}

juce::AudioBuffer<float> noise(int channels, int frames)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, sample(random));
    return buffer;
}

constexpr std::size_t kPage = 4096;

// `bytes` bytes that start `pageOffset` bytes past a multiple of 4096, in storage of their own.
struct Placed
{
    Placed(std::size_t bytes, std::size_t pageOffset) : storage(bytes + 2 * kPage, 1)
    {
        const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        at = storage.data() + (kPage - address % kPage) % kPage + pageOffset;
    }

    std::vector<char> storage;
    char* at = nullptr;
};

template <typename Block>
double nanosecondsPerBlock(int blocks, Block&& block)
{
    const auto start = Clock::now();
    for (int i = 0; i < blocks; ++i)
        block();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / blocks;
}

bool measure(Row& row)
{
    auto processor = makeSharingProcessor(row.channels, row.frames);
    if (processor == nullptr)
        return false;
    auto buffer = noise(row.channels, row.frames);
    juce::MidiBuffer midi;
    auto& fifo = processor->fifo;
    const auto pushBlock = [&]
    {
        processor->processBlock(buffer, midi);
        // The reader takes everything, so every block is stored rather than dropped, and the writer
        // moves through the whole ring as it does while phones listen.
        fifo.readIndex.store(fifo.writeIndex.load());
    };

    const auto bytes =
        static_cast<std::size_t>(row.channels) * static_cast<std::size_t>(row.frames) * sizeof(float);
    const Placed from(bytes, 0);
    Placed to(bytes, kPage / 2);
    volatile char sink = 0;
    const auto copyBlock = [&]
    {
        std::memcpy(to.at, from.at, bytes);
        sink = to.at[bytes - 1];
    };

    // Blocks are whole multiples of 512 bytes, so every write into the ring starts a multiple of 512
    // bytes past the source modulo 4096: never just past it.
    const std::size_t ringBytes =
        brovanelle::AudioFifo::kCapacity * brovanelle::AudioFifo::kSlots * sizeof(float);
    Placed ring(ringBytes, 0);
    std::size_t ringOffset = 0;
    const auto intoRingBlock = [&]
    {
        if (ringOffset + bytes > ringBytes)
            ringOffset = 0;
        std::memcpy(ring.at + ringOffset, from.at, bytes);
        sink = ring.at[ringOffset + bytes - 1];
        ringOffset += bytes;
    };

    const int blocks = std::max(1, kBatchFrames / row.frames);
    nanosecondsPerBlock(blocks, pushBlock); // warm-up: caches, the ring's pages
    nanosecondsPerBlock(blocks, copyBlock);
    nanosecondsPerBlock(blocks, intoRingBlock);
    double push = 1e30;
    double copy = 1e30;
    double intoRing = 1e30;
    for (int batch = 0; batch < kBatches; ++batch)
    {
        push = std::min(push, nanosecondsPerBlock(blocks, pushBlock));
        copy = std::min(copy, nanosecondsPerBlock(blocks, copyBlock));
        intoRing = std::min(intoRing, nanosecondsPerBlock(blocks, intoRingBlock));
    }
    if (fifo.droppedFrames.load() != 0)
    {
        std::fprintf(stderr, "blocks were dropped\n");
        return false;
    }
    row.push.add(push);
    row.copy.add(copy);
    row.ratio.add(push / copy);
    row.intoRing.add(intoRing);
    row.ringRatio.add(push / intoRing);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = brovanelle::bench::runsFromArguments(argc, argv);
    if (runs == 0)
        return brovanelle::bench::usage(argv[0]);
    juce::ScopedJuceInitialiser_GUI juce;

    std::vector<Row> rows;
    for (const int channels : {2, 12})
        for (const int frames : {64, 512, 4096})
            rows.push_back({channels, frames, {}, {}, {}, {}, {}});

    for (int run = 0; run < runs; ++run)
        for (Row& row : rows)
            if (!measure(row))
                return 1;

    std::printf("pushAudio per block beside memcpy of the same bytes, in ns");
    if (runs > 1)
        std::printf(" (min / median / max of %d runs)", runs);
    std::printf("\n%3s %6s  %-22s %-22s %-16s %-12s   %-22s %s\n", "ch", "frames", "pushAudio", "memcpy",
                "ratio", "goal", "memcpy walking 4.6 MB", "ratio");
    brovanelle::bench::Goals goals;
    for (const Row& row : rows)
    {
        const std::string goal = row.frames >= 512 ? goals.atMost(row.ratio, 2.0, "<= 2") : "-";
        std::printf("%3d %6d  %-22s %-22s %-16s %-12s   %-22s %s\n", row.channels, row.frames,
                    row.push.format("%.0f").c_str(), row.copy.format("%.1f").c_str(),
                    row.ratio.format("%.1f").c_str(), goal.c_str(), row.intoRing.format("%.0f").c_str(),
                    row.ringRatio.format("%.2f").c_str());
    }
    goals.print();
    return 0;
}
