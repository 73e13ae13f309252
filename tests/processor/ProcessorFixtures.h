#pragma once

// What the processor tests share: making a processor as a given wrapper would, preparing it for a bus
// layout, and a private per-user folder.

#include "processor/BrovanelleProcessor.h"
#include "tests/processor/BusLayouts.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace brovanelle::test
{

// Processors of the standalone program are told so by JUCE's wrapper type when they are made.
inline std::unique_ptr<BrovanelleProcessor> makeProcessor(bool standalone)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin(standalone ? juce::AudioProcessor::wrapperType_Standalone
                                                            : juce::AudioProcessor::wrapperType_VST3);
    auto processor = std::make_unique<BrovanelleProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return processor;
}

inline void prepare(BrovanelleProcessor& processor, const juce::AudioChannelSet& set, double rate = 44100.0)
{
    ASSERT_TRUE(processor.setBusesLayout(layoutOf(set, set))) << set.getDescription();
    processor.setRateAndBufferSizeDetails(rate, 512);
    processor.prepareToPlay(rate, 512);
}

// Points the per-user folder (pairing store, sealing key) at a temporary one while it lives.
class ScopedUserFolder
{
public:
    ScopedUserFolder() { setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }
    ~ScopedUserFolder() { unsetenv("XDG_CONFIG_HOME"); }
    TempDir dir;
};

} // namespace brovanelle::test
