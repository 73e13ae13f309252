// The standalone program's diagnostic log: one line a second with what the audio path and the engine
// are doing, in a file that is started afresh once it has grown past 2 MiB.
#include "processor/BrovanelleProcessor.h"

#include "engine/server/PrintableText.h"
#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"

#include "processor/JuceStandaloneHolder.h"

#include <cmath>
#include <cstdio>

namespace
{
constexpr juce::int64 kLogLimitBytes = 2097152;
constexpr int kLogBufferBytes = 16384;

// A text for inside the double quotes of a field: nothing in it can end the line (control
// characters and invalid UTF-8 become U+FFFD) or the field (a quote or backslash is escaped).
juce::String quotedField(const juce::String& text)
{
    const std::string printable = brovanelle::printableText(text.toStdString());
    std::string escaped;
    for (const char c : printable)
    {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return "\"" + juce::String::fromUTF8(escaped.c_str()) + "\"";
}

juce::String twoDigits(int value)
{
    return juce::String(value).paddedLeft('0', 2);
}

// Six significant digits without trailing zeros, as printf's %g writes them: 48000, 44100.
juce::String generalFormat(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

juce::String decibels(float peak)
{
    if (!(peak > 0.0f))
        return "-inf";
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", 20.0 * std::log10(static_cast<double>(peak)));
    return text;
}
} // namespace

juce::File BrovanelleProcessor::getLogFile()
{
    const std::string folder = brovanelle::platform::userDataFolder();
    // Without a per-user folder the relative path stands on its own, against the working folder.
    if (folder.empty())
        return juce::File::getCurrentWorkingDirectory().getChildFile("Brovanelle/Logs/standalone.log");
    return juce::File(juce::String::fromUTF8(folder.c_str())).getChildFile("Logs/standalone.log");
}

juce::String BrovanelleProcessor::composeLogLine(juce::StandalonePluginHolder& holder)
{
    const auto now = juce::Time::getCurrentTime();
    juce::String line;
    line << now.getHours() << ":" << twoDigits(now.getMinutes()) << ":" << twoDigits(now.getSeconds());
    line << " source=" << (standaloneSource.load() != 0 ? "input" : "mac");
    line << " tapActive=" << (tapActive.load() ? 1 : 0);
    line << " tapCalls=" << juce::String(static_cast<juce::uint64>(tapCalls.load()));
    line << " blockCalls=" << juce::String(static_cast<juce::uint64>(blockCalls.load()));
    line << " inputMuted=" << (inputMuted.load() ? 1 : 0);
    if (auto* device = holder.deviceManager.getCurrentAudioDevice())
    {
        line << " device=" << quotedField(holder.deviceManager.getAudioDeviceSetup().inputDeviceName);
        line << " playing=" << (device->isPlaying() ? 1 : 0);
        line << " inChans=" << device->getActiveInputChannels().countNumberOfSetBits();
        line << " rate=" << generalFormat(device->getCurrentSampleRate());
    }
    else
        line << " device=none";
    line << " peakDb=" << decibels(logPeak.exchange(0.0f));

    const auto status = getStatus();
    line << " sharing=" << (sharing.load() ? 1 : 0);
    line << " server=" << brovanelle::stateName(status.state);
    line << " sent=" << juce::String(static_cast<juce::uint64>(status.packetsSent));
    line << " receiver=" << quotedField(juce::String::fromUTF8(status.phoneNames.c_str()));
    const auto error = getTapError();
    if (error.isNotEmpty())
        line << " tapError=" << quotedField(error);
    return line;
}

void BrovanelleProcessor::writeLogLine()
{
    auto* holder = standaloneHolder();
    if (holder == nullptr)
        return;
    const auto line = composeLogLine(*holder);

    // Every failure below is silent: the next second tries again.
    const auto file = getLogFile();
    brovanelle::platform::createFolders(file.getParentDirectory().getFullPathName().toStdString());
    if (file.existsAsFile() && file.getSize() > kLogLimitBytes)
        file.deleteFile();
    juce::FileOutputStream out(file, kLogBufferBytes); // appends to what the file holds
    if (!out.openedOk())
        return;
    out.writeText(line + "\n", false, false, "\r\n");
}
