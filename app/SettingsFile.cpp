/*
 * Keeps a JUCE property set in step with one XML file. The constructor loads the values; each
 * later change reaches propertyChanged, which marks the set as changed and saves at once, after a
 * delay or not at all. The timer, the destructor and outside callers go through saveIfNeeded to
 * save. There readOk decides whether the file on disk may be replaced.
 */
#include "app/SettingsFile.h"

#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"

#include <cerrno>
#include <unistd.h>

namespace
{
// The names of JUCE's XML properties format, which PropertiesFile reads and writes.
constexpr const char* fileTag = "PROPERTIES";
constexpr const char* valueTag = "VALUE";
constexpr const char* nameAttribute = "name";
constexpr const char* valueAttribute = "val";
} // namespace

SettingsFile::SettingsFile(std::string filePath, int delayMs)
    : juce::PropertySet(false), path(std::move(filePath)), millisecondsBeforeSaving(delayMs)
{
    load();
}

SettingsFile::~SettingsFile()
{
    saveIfNeeded();
}

void SettingsFile::load()
{
    std::string content;
    switch (brovanelle::platform::readWholeFile(path, content))
    {
        // No file yet is a good start, not an error: the first save creates it.
        case brovanelle::platform::ReadResult::missing:
            readOk = true;
            return;
        case brovanelle::platform::ReadResult::failed:
            keepAside("the settings file " + path + " cannot be read");
            return;
        case brovanelle::platform::ReadResult::ok:
            break;
    }
    if (content.find_first_not_of(" \t\r\n") == std::string::npos)
    {
        readOk = true; // nothing in it to keep
        return;
    }
    const juce::String text = juce::String::fromUTF8(content.data(), static_cast<int>(content.size()));
    // Null for malformed XML and also for well-formed XML with another root tag; both count as
    // damage.
    const auto document = juce::parseXMLIfTagMatches(text, fileTag);
    if (document == nullptr)
    {
        keepAside("the settings file " + path + " is damaged");
        return;
    }
    // Filled directly, past setValue, so that loading does not call propertyChanged and schedule a
    // save.
    auto& values = getAllProperties();
    for (const auto* entry : document->getChildWithTagNameIterator(valueTag))
    {
        const juce::String name = entry->getStringAttribute(nameAttribute);
        if (name.isEmpty())
            continue;
        // A value that is XML itself is kept as a child element, as JUCE's PropertiesFile does.
        const auto* child = entry->getFirstChildElement();
        values.set(name, child != nullptr
                             ? child->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader())
                             : entry->getStringAttribute(valueAttribute));
    }
    readOk = true;
}

void SettingsFile::keepAside(std::string problem)
{
    loadError = std::move(problem);
    // Kept as it is, for whoever wants to look at it or mend it; the settings start afresh in its place.
    keptAs = brovanelle::platform::moveAside(path, ".damaged-");
    // When the move fails, keptAs is empty and readOk stays false, which makes save refuse while
    // the file is there.
    readOk = !keptAs.empty();
}

juce::String SettingsFile::serialise()
{
    juce::XmlElement document(fileTag);
    const auto& values = getAllProperties();
    for (int i = 0; i < values.size(); ++i)
    {
        auto* entry = document.createNewChildElement(valueTag);
        entry->setAttribute(nameAttribute, values.getAllKeys()[i]);
        // A value that parses as XML, such as <A/>, becomes a child element, which load turns back
        // into text; one such as 120 goes into the attribute.
        if (auto child = juce::parseXML(values.getAllValues()[i]))
            entry->addChildElement(child.release());
        else
            entry->setAttribute(valueAttribute, values.getAllValues()[i]);
    }
    return document.toString();
}

bool SettingsFile::needsToBeSaved() const
{
    const juce::ScopedLock guard(getLock());
    return changed;
}

bool SettingsFile::saveIfNeeded()
{
    // JUCE's lock is re-entrant, so save can take it again on the same thread.
    const juce::ScopedLock guard(getLock());
    return !changed || save();
}

bool SettingsFile::save()
{
    const juce::ScopedLock guard(getLock());
    // JUCE timers repeat, so this makes the delayed save a single shot. After a failure, the next
    // try comes with another change or an explicit call.
    stopTimer();
    if (path.empty())
        return false;
    if (!readOk)
    {
        // The file that could not be read may have been removed since: then nothing is lost.
        if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT)
            return false;
        readOk = true;
    }
    if (!brovanelle::platform::createFolders(brovanelle::platform::parentFolder(path)))
        return false;
    // In the same folder as the target, so that the rename stays within one file system.
    const std::string temporary = path + ".tmp";
    const juce::String text = serialise();
    const std::string content(text.toRawUTF8(), text.getNumBytesAsUTF8());
    if (brovanelle::platform::replaceFileContent(path, temporary, content) !=
        brovanelle::platform::ReplaceResult::ok)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    // Cleared only after the replacement worked: every earlier return leaves the changes marked as
    // unsaved.
    changed = false;
    return true;
}

void SettingsFile::propertyChanged()
{
    const juce::ScopedLock guard(getLock());
    changed = true;
    // Starting a running timer restarts its countdown: with 3000, changes at 0 and 2000 ms give
    // one save at about 5000 ms.
    if (millisecondsBeforeSaving > 0)
        startTimer(millisecondsBeforeSaving);
    else if (millisecondsBeforeSaving == 0)
        saveIfNeeded();
}

void SettingsFile::timerCallback()
{
    saveIfNeeded();
}

std::string standaloneSettingsPath()
{
    const std::string folder = brovanelle::platform::userDataFolder();
    // An empty path makes save return false, so the settings then live in memory only.
    return folder.empty() ? std::string() : folder + "/Brovanelle.settings";
}
