#pragma once

#include "engine/AudioFifo.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

// The audio processor of both deliverables: the VST3 component creates it in the plug-in, JUCE's
// standalone holder in the standalone program. Its audio path meters what passes through and, while
// sharing, writes it into the FIFO that the stream engine reads.
class alignas(64) BrovanelleProcessor : public juce::AudioProcessor
{
public:
    BrovanelleProcessor();
    ~BrovanelleProcessor() override;

    const juce::String getName() const override { return "Brovanelle"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Meters and sends one block; runs on the audio thread, or on the capture thread while it feeds
    // the FIFO. Never locks, allocates or makes a system call.
    void pushAudio(const float* left, const float* right, int numSamples) noexcept;

    struct Peaks
    {
        float left = 0.0f;
        float right = 0.0f;
    };
    // Takes the peaks raised since the last call (each reset to 0 by an exchange).
    Peaks takePeaks() noexcept;
    static void raiseToMax(std::atomic<float>& target, float value) noexcept;

    juce::String getLayoutName() const;
    bool isStandalone() const noexcept { return standalone; }

    struct SurroundLayout
    {
        juce::AudioChannelSet channelSet;
        std::uint8_t layoutId = 0;
        std::vector<juce::AudioChannelSet::ChannelType> channelOrder; // order the stream carries them
    };
    static const std::vector<SurroundLayout>& surroundLayouts();

    brovanelle::AudioFifo fifo;

    // Stored by the message thread, read on the audio path.
    std::atomic<bool> sharing{false};
    std::atomic<bool> renderingOffline{false};
    std::atomic<bool> singleInputChannel{false};
    std::atomic<bool> tapActive{false};
    std::atomic<bool> inputMuted{false};
    std::atomic<std::uint64_t> blockCalls{0};
    std::atomic<float> logPeak{0.0f};

private:
    const bool standalone;

    double hostSampleRate = 48000.0;
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};

    // Changed only by prepareToPlay, which never runs concurrently with processBlock.
    int numStreamChannels = 2;
    std::uint8_t layoutId = 2;
    std::array<int, brovanelle::AudioFifo::kSlots> channelMap{};
    // The current block's channels in stream order; set and used only inside one processBlock call.
    const float* const* mappedChannels = nullptr;

    std::vector<float> silence;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrovanelleProcessor)
};
