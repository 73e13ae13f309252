#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <string>

// The standalone program's settings, in JUCE's XML properties format, kept in one file of the user's
// folder. The file is written whole, with mode 0600, through a temporary file and a rename, so that it
// holds either its old or its new content after any crash. A file that is there but cannot be read
// (damaged, unreadable) is never written over: it is moved aside, as it is, to the first free
// "<path>.damaged-N", and the settings start empty and are saved as usual. Should even the move fail,
// this run's settings stay in memory, and saving starts again only once the file has been removed.
//
// Used on the message thread: values change there, and the delayed save runs there.
class SettingsFile final : public juce::PropertySet, private juce::Timer
{
public:
    // Reads the file at once. A change is saved `millisecondsBeforeSaving` after the last one (at
    // once when 0, only on request when negative).
    explicit SettingsFile(std::string path, int millisecondsBeforeSaving = 3000);
    // Saves unsaved changes.
    ~SettingsFile() override;

    // False when the file is there but could not be read nor moved aside; nothing is saved then.
    bool isValidFile() const { return readOk; }
    // Why the file could not be read, or empty when it could (or there was none).
    const std::string& getLoadError() const { return loadError; }
    // Where the file that could not be read was moved to, or empty.
    const std::string& getKeptAs() const { return keptAs; }
    const std::string& getPath() const { return path; }

    bool needsToBeSaved() const;
    // Writes the file when a value changed since the last save; true when nothing is left unsaved.
    bool saveIfNeeded();
    // Writes the file; false when it could not be written or must not be written over.
    bool save();

private:
    void propertyChanged() override;
    void timerCallback() override;
    void load();
    void keepAside(std::string problem);
    juce::String serialise();

    const std::string path;
    const int millisecondsBeforeSaving;
    bool readOk = false;
    std::string loadError;
    std::string keptAs;
    bool changed = false; // guarded by the property set's lock
};

// Brovanelle.settings in the user's folder of the program; empty when that folder cannot be made.
std::string standaloneSettingsPath();
