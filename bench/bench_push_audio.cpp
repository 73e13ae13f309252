// Cost of the audio path's FIFO write per block (processBlock -> pushAudio -> AudioFifo::write), for a
// stereo and a 7.1.4 stream, beside a plain memcpy of the same bytes.
#include "processor/BrovanelleProcessor.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace
{
using Set = juce::AudioChannelSet;

std::unique_ptr<BrovanelleProcessor> makeSharingProcessor(const Set& set, int frames)
{
    auto processor = std::make_unique<BrovanelleProcessor>();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    processor->setBusesLayout(layout);
    processor->setRateAndBufferSizeDetails(48000.0, frames);
    processor->prepareToPlay(48000.0, frames);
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

void pushAudio(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    const auto set = channels == 2 ? Set::stereo() : Set::create7point1point4();
    auto processor = makeSharingProcessor(set, frames);
    auto buffer = noise(channels, frames);
    juce::MidiBuffer midi;
    auto& fifo = processor->fifo;
    for (auto _ : state)
    {
        processor->processBlock(buffer, midi);
        // The reader takes everything, so every block is stored rather than dropped.
        fifo.readIndex.store(fifo.writeIndex.load());
        benchmark::ClobberMemory();
    }
    if (fifo.droppedFrames.load() != 0)
        state.SkipWithError("blocks were dropped");
    state.SetBytesProcessed(state.iterations() * channels * frames * static_cast<int64_t>(sizeof(float)));
}

void plainMemcpy(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0) * state.range(1)) * sizeof(float);
    std::vector<char> from(bytes, 1), to(bytes);
    for (auto _ : state)
    {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void blockSizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"channels", "frames"});
    for (int channels : {2, 12})
        for (int frames : {64, 512, 4096})
            b->Args({channels, frames});
}

BENCHMARK(pushAudio)->Apply(blockSizes);
BENCHMARK(plainMemcpy)->Apply(blockSizes);
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
