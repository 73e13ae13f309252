#pragma once

// Bus layouts for the processor tests and the VST3 host test, which knows JUCE but not the processor.

#include <juce_audio_processors/juce_audio_processors.h>

namespace brovanelle::test
{

// One input bus and one output bus.
inline juce::AudioProcessor::BusesLayout layoutOf(const juce::AudioChannelSet& input,
                                                  const juce::AudioChannelSet& output)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(input);
    layout.outputBuses.add(output);
    return layout;
}

} // namespace brovanelle::test
