// The processor's saved state and the names under which the phones see it.
#include "processor/BrovanelleProcessor.h"

#include "platform/SystemInfo.h"

namespace
{
// Counted in characters, not UTF-8 bytes; it limits custom and composed names alike.
constexpr int kMaxNameLength = 60;
const juce::Identifier kStateType("Brovanelle");
const juce::Identifier kCustomName("customName");
const juce::Identifier kStandaloneSource("standaloneSource");
// The dot lies outside ASCII, so the bytes must be decoded as UTF-8 explicitly; juce::String's
// plain char constructor expects ASCII.
const juce::String kSeparator = juce::String::fromUTF8(" \xc2\xb7 "); // space, middle dot, space
} // namespace

// Saves the custom name, not the displayed one: an empty name stays empty, and the default is
// composed afresh from the host, track or device found after loading.
void BrovanelleProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    const juce::String name = getCustomName();
    juce::ValueTree state(kStateType);
    state.setProperty(kCustomName, name, nullptr);
    state.setProperty(kStandaloneSource, standaloneSource.load(), nullptr);
    if (const auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

// Data that doesn't parse, or whose root has another type, leaves the processor as it was. A
// missing property likewise leaves its own setting alone.
void BrovanelleProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary(data, sizeInBytes);
    if (xml == nullptr)
        return;
    const auto state = juce::ValueTree::fromXml(*xml);
    if (!state.isValid() || !state.hasType(kStateType))
        return;
    // Goes through the setter, so a loaded name is trimmed and cut like a typed one.
    if (state.hasProperty(kCustomName))
        setCustomName(state[kCustomName].toString());
    if (state.hasProperty(kStandaloneSource))
    {
        // The capture is neither started nor stopped here; applySource does that on a later timer
        // tick. The source is stored before the request, so a tick that sees the request also sees
        // the new source.
        standaloneSource = static_cast<int>(state[kStandaloneSource]);
        tapRetryRequested = true; // the message thread clears tapFailed
    }
}

void BrovanelleProcessor::setCustomName(const juce::String& name)
{
    // Trimmed before it is cut, so outer spaces don't use up the limit. A name of spaces alone
    // becomes empty, which makes getDisplayName fall back to the default.
    const auto trimmed = name.trim().substring(0, kMaxNameLength);
    const juce::ScopedLock hold(stringLock);
    customName = trimmed;
}

juce::String BrovanelleProcessor::getCustomName() const
{
    const juce::ScopedLock hold(stringLock);
    return customName;
}

juce::String BrovanelleProcessor::getDisplayName() const
{
    const auto custom = getCustomName();
    return custom.isNotEmpty() ? custom : getDefaultName();
}

void BrovanelleProcessor::updateTrackProperties(const TrackProperties& properties)
{
    // A blank track name becomes empty here and so counts as no track in composeDefaultName.
    const auto track = properties.name.trim();
    const juce::ScopedLock hold(stringLock);
    trackName = track;
}

juce::String BrovanelleProcessor::getDefaultName() const
{
    const auto computer = getComputerName();
    const auto host = standalone ? juce::String() : getHostName();
    // The computer and host are queried before locking, to keep the lock short. It must last
    // through the call, since inputDeviceName and trackName are passed by reference.
    const juce::ScopedLock hold(stringLock);
    return composeDefaultName(standalone, standaloneSource.load(), inputDeviceName, host, trackName,
                              computer);
}

// Works from its arguments alone and takes no lock. Host "REAPER" with track "Bass" gives "REAPER
// · Bass"; without the track, computer "STUDIO" gives "REAPER · STUDIO"; without either, just
// "STUDIO". Standalone with source 0 gives "PC audio · STUDIO", whatever the host and track.
juce::String BrovanelleProcessor::composeDefaultName(bool isStandalone, int source,
                                                     const juce::String& inputDevice,
                                                     const juce::String& host, const juce::String& track,
                                                     const juce::String& computer)
{
    juce::String name;
    if (isStandalone)
    {
        const juce::String sourcePart =
            source == 0 ? juce::String("PC audio") : (inputDevice.isNotEmpty() ? inputDevice : "Brovanelle");
        name = sourcePart + kSeparator + computer;
    }
    else if (host.isNotEmpty() && track.isNotEmpty())
        name = host + kSeparator + track;
    else if (track.isNotEmpty())
        name = track;
    else if (host.isNotEmpty())
        name = host + kSeparator + computer;
    else
        name = computer;
    // The cut falls on the end: a host of 10 characters and the separator's 3 leave 47 for the
    // track.
    return name.substring(0, kMaxNameLength);
}

juce::String BrovanelleProcessor::getHostName() const
{
    return hostNameForDescription(juce::PluginHostType().getHostDescription());
}

// Descriptions are compared whole, not by prefix, so each version needs its own row: "Steinberg
// Cubase 9" doesn't match "Steinberg Cubase 9.5". A description without a row is returned
// unchanged.
juce::String BrovanelleProcessor::hostNameForDescription(const juce::String& description)
{
    static const std::pair<const char*, const char*> names[] = {
        {"Ableton Live 6", "Ableton Live"},
        {"Ableton Live 7", "Ableton Live"},
        {"Ableton Live 8", "Ableton Live"},
        {"Ableton Live 9", "Ableton Live"},
        {"Ableton Live 10", "Ableton Live"},
        {"Ableton Live 11", "Ableton Live"},
        {"Ableton Live", "Ableton Live"},
        {"Apple GarageBand", "GarageBand"},
        {"Apple Logic", "Logic"},
        {"ProTools", "Pro Tools"},
        {"Bitwig Studio", "Bitwig"},
        {"DigitalPerformer", "Digital Performer"},
        {"FL Studio", "FL Studio"},
        {"FruityLoops", "FL Studio"}, // JUCE 7's description of FL Studio
        {"Reaper", "REAPER"},
        {"Steinberg Cubase 4", "Cubase"},
        {"Steinberg Cubase 5", "Cubase"},
        {"Steinberg Cubase 5 Bridged", "Cubase"},
        {"Steinberg Cubase 6", "Cubase"},
        {"Steinberg Cubase 7", "Cubase"},
        {"Steinberg Cubase 8", "Cubase"},
        {"Steinberg Cubase 8.5", "Cubase"},
        {"Steinberg Cubase 9", "Cubase"},
        {"Steinberg Cubase 9.5", "Cubase"},
        {"Steinberg Cubase 10", "Cubase"},
        {"Steinberg Cubase 10.5", "Cubase"},
        {"Steinberg Cubase", "Cubase"},
        {"Steinberg Nuendo 3", "Nuendo"},
        {"Steinberg Nuendo 4", "Nuendo"},
        {"Steinberg Nuendo 5", "Nuendo"},
        {"Steinberg Nuendo", "Nuendo"},
        {"Studio One", "Studio One"},
    };
    for (const auto& [juceDescription, shortName] : names)
        if (description == juceDescription)
            return shortName;
    // "Unknown" is JUCE's answer for a host it doesn't recognise; as an empty string it makes
    // composeDefaultName leave the host out.
    return description == "Unknown" ? juce::String() : description;
}

juce::String BrovanelleProcessor::getComputerName()
{
    return juce::String::fromUTF8(brovanelle::platform::computerName().c_str());
}
