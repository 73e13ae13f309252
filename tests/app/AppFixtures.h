#pragma once

// What the tests of the standalone program's shell share: JUCE's standalone holder on the tests' own
// audio devices, with a settings set of the test's.

#include "interface/UpdateCheck.h"
#include "processor/BrovanelleProcessor.h"
#include "tests/processor/ProcessorFixtures.h"
#include "tests/processor/StandaloneHolder.h"

#include <memory>

namespace brovanelle::test
{

// A per-user folder of the test's own, with an update check of today that knew of nothing newer, so
// that the editor asks no server outside the computer.
class PrivateUserFolder : public ScopedUserFolder
{
public:
    PrivateUserFolder()
    {
        const auto cache = UpdateCheck::updateCacheFile();
        cache.getParentDirectory().createDirectory();
        cache.replaceWithText("{\"checked\": " + juce::String(juce::Time::currentTimeMillis()) +
                              ", \"version\": \"\", \"url\": \"\"}");
    }
};

// The holder as the program makes it: on the given settings (not owned; may be null), registered
// with the processor while it lives.
class ProgramHolder
{
public:
    explicit ProgramHolder(juce::PropertySet* settings)
        : hidden(hideSystemAudioDevices()),
          holder(std::make_unique<juce::StandalonePluginHolder>(settings, false))
    {
        BrovanelleProcessor::setStandaloneHolder(holder.get());
        auto& devices = holder->deviceManager;
        devices.addAudioDeviceType(
            std::make_unique<FakeAudioDeviceType>(std::vector<FakeInput>{{"USB Interface", 2, 48000.0}}));
        devices.setCurrentAudioDeviceType("Test devices", true);
    }
    ~ProgramHolder()
    {
        BrovanelleProcessor::setStandaloneHolder(nullptr);
        holder.reset();
    }

    juce::StandalonePluginHolder& get() { return *holder; }
    BrovanelleProcessor& processor() { return *dynamic_cast<BrovanelleProcessor*>(holder->processor.get()); }

private:
    const bool hidden;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
};

} // namespace brovanelle::test
