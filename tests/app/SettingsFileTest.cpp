#include "app/SettingsFile.h"

#include "platform/FileSystem.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using brovanelle::test::modeOf;
using brovanelle::test::readText;
using brovanelle::test::writeText;

// Values of the kinds the program keeps: numbers, flags, XML of the audio setup, and free text.
const std::pair<const char*, const char*> typicalValues[] = {
    {"windowX", "-100"},
    {"windowY", "240"},
    {"trayExplained", "1"},
    {"audioSetup", "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"Built-in &amp; more\"/>"},
    {"shouldMuteInput", "0"},
    {"filterState", "a\"b<c>&d'e \xE2\x86\x92 f"},
};

// The settings under which JUCE's own class reads and writes the format compared here. The
// negative delay turns off its timed saving, so it writes when told to.
juce::PropertiesFile::Options juceOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Brovanelle";
    options.filenameSuffix = ".settings";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    return options;
}

class SettingsFileTest : public ::testing::Test
{
protected:
    // The Brovanelle folder is not made by the fixture: tests that need a file beforehand create
    // it, the others leave that to SettingsFile.
    std::string path() const { return dir.file("Brovanelle/Brovanelle.settings"); }

    brovanelle::test::TempDir dir;
};

TEST_F(SettingsFileTest, NothingIsWrittenBeforeAChange)
{
    {
        SettingsFile settings(path());
        EXPECT_TRUE(settings.isValidFile());
        // Asking for a value with a fallback returns the fallback without storing it, so nothing
        // becomes unsaved.
        EXPECT_EQ(settings.getValue("windowX", "-100"), "-100");
        EXPECT_FALSE(settings.needsToBeSaved());
    }
    // Checked after the destructor, which would have written the file had anything been unsaved.
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(SettingsFileTest, ChangeIsSavedAfterTheDelayPrivatelyAndWhole)
{
    SettingsFile settings(path(), 50);
    settings.setValue("windowX", 120);
    EXPECT_TRUE(settings.needsToBeSaved());
    EXPECT_FALSE(std::filesystem::exists(path())); // not at once
    // The delay of 50 ms runs out while messages are handled; the 10 s are just the limit of the
    // wait.
    ASSERT_TRUE(brovanelle::test::runMessagesUntil([&] { return std::filesystem::exists(path()); }, 10s));
    EXPECT_FALSE(settings.needsToBeSaved());
    // The modes are octal: read and write for the owner alone, and for the folder also the right
    // to enter it.
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_EQ(modeOf(dir.file("Brovanelle")), 0700u);
    EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(SettingsFileTest, DestructionSavesWhatIsUnsaved)
{
    {
        // With no timed save and no call to save(), the destructor is the one thing left that can
        // write the value.
        SettingsFile settings(path(), -1);
        settings.setValue("trayExplained", true);
    }
    SettingsFile reopened(path());
    EXPECT_TRUE(reopened.getBoolValue("trayExplained"));
}

TEST_F(SettingsFileTest, AnOlderFileOfLooserModeBecomesPrivate)
{
    std::filesystem::create_directories(dir.file("Brovanelle"));
    writeText(path(), "");
    // Set explicitly, since the mode writeText leaves is not what this test is about: 0644 lets
    // others read, and the save must bring it to 0600.
    ASSERT_EQ(chmod(path().c_str(), 0644), 0);
    SettingsFile settings(path(), -1);
    settings.setValue("windowY", 10);
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(modeOf(path()), 0600u);
}

// The file is JUCE's XML properties format both ways: JUCE's PropertiesFile reads what this writes,
// and this reads what JUCE's PropertiesFile wrote.
TEST_F(SettingsFileTest, ReadsAndWritesJucesPropertiesFormat)
{
    {
        // First direction: written by SettingsFile, read by JUCE. The free text with quotes, angle
        // brackets, an ampersand and an arrow shows whether escaping and encoding agree.
        SettingsFile settings(path(), -1);
        for (const auto& [key, value] : typicalValues)
            settings.setValue(key, juce::String::fromUTF8(value));
        ASSERT_TRUE(settings.save());
    }
    {
        juce::PropertiesFile juceFile(juce::File(path()), juceOptions());
        ASSERT_TRUE(juceFile.isValidFile());
        for (const auto& [key, value] : typicalValues)
            EXPECT_EQ(juceFile.getValue(key), juce::String::fromUTF8(value)) << key;
    }

    const std::string jucePath = dir.file("juce.settings");
    {
        // Second direction, in a separate file so that nothing from the first can satisfy the
        // checks.
        juce::PropertiesFile juceFile(juce::File(jucePath), juceOptions());
        for (const auto& [key, value] : typicalValues)
            juceFile.setValue(key, juce::String::fromUTF8(value));
        ASSERT_TRUE(juceFile.save());
    }
    SettingsFile settings(jucePath);
    ASSERT_TRUE(settings.isValidFile()) << settings.getLoadError();
    for (const auto& [key, value] : typicalValues)
        EXPECT_EQ(settings.getValue(key), juce::String::fromUTF8(value)) << key;
}

// JUCE's own PropertiesFile starts empty on a file it cannot read and writes its empty set over it at
// the next save; this file moves it aside first, to a name nothing else had, and then saves as usual.
TEST_F(SettingsFileTest, FileThatCannotBeReadIsKeptAsideAndTheSettingsStartAfresh)
{
    std::string valid;
    {
        SettingsFile settings(dir.file("valid"), -1);
        for (const auto& [key, value] : typicalValues)
            settings.setValue(key, juce::String::fromUTF8(value));
        ASSERT_TRUE(settings.save());
        valid = readText(dir.file("valid"));
    }
    const struct
    {
        const char* description;
        std::string content;
    } cases[] = {
        {"not XML", "windowX=10\n"},
        {"cut short by a crash", valid.substr(0, valid.size() / 2)},
        {"another XML document", "<?xml version=\"1.0\"?>\n<OTHER/>\n"},
        {"binary bytes", std::string("\x00\x01\x02PROP\xFF", 8)},
    };
    std::filesystem::create_directories(dir.file("Brovanelle"));
    // Each case finds the copies of the ones before it in place: none is ever written over.
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        writeText(path(), c.content);
        {
            SettingsFile settings(path(), 0);
            EXPECT_TRUE(settings.isValidFile()) << c.description;
            EXPECT_NE(settings.getLoadError().find(path()), std::string::npos) << c.description;
            EXPECT_EQ(settings.getKeptAs(), path() + ".damaged-" + std::to_string(i + 1)) << c.description;
            EXPECT_EQ(settings.getValue("windowX", "-100"), "-100") << c.description;
            EXPECT_FALSE(std::filesystem::exists(path())) << c.description << ": moved, not copied";

            settings.setValue("windowX", 300); // saved at once
            EXPECT_FALSE(settings.needsToBeSaved()) << c.description;
        }
        SettingsFile reopened(path());
        EXPECT_TRUE(reopened.getLoadError().empty()) << c.description << ": " << reopened.getLoadError();
        EXPECT_EQ(reopened.getIntValue("windowX"), 300) << c.description;
        for (std::size_t earlier = 0; earlier <= i; ++earlier)
            EXPECT_EQ(readText(path() + ".damaged-" + std::to_string(earlier + 1)), cases[earlier].content)
                << c.description << ": the copy of " << cases[earlier].description;
    }
}

TEST_F(SettingsFileTest, WhatCannotBeReadIsKeptAsideWhateverItIs)
{
    // A folder where the file should be cannot be read, not even by root.
    std::filesystem::create_directories(path());
    writeText(path() + "/inside", "x");
    SettingsFile settings(path(), -1);
    EXPECT_TRUE(settings.isValidFile());
    EXPECT_NE(settings.getLoadError().find("cannot be read"), std::string::npos) << settings.getLoadError();
    EXPECT_EQ(settings.getKeptAs(), path() + ".damaged-1");
    EXPECT_EQ(readText(path() + ".damaged-1/inside"), "x");
    settings.setValue("windowY", 50);
    EXPECT_TRUE(settings.save());
    SettingsFile reopened(path());
    EXPECT_EQ(reopened.getIntValue("windowY"), 50);
}

TEST_F(SettingsFileTest, FileThatCanBeNeitherReadNorMovedIsLeftAndSavingResumesOnceItIsRemoved)
{
    // A name so long that a folder takes it with ".tmp" added but not with ".damaged-N".
    const std::string longPath = dir.file(std::string(250, 's'));
    const std::string damaged = "<PROPERTIES><VALUE name=\"windowX\"";
    writeText(longPath, damaged);
    SettingsFile settings(longPath, -1);
    EXPECT_FALSE(settings.isValidFile());
    EXPECT_NE(settings.getLoadError().find("damaged"), std::string::npos) << settings.getLoadError();
    EXPECT_EQ(settings.getKeptAs(), "");
    settings.setValue("windowY", 50);
    EXPECT_FALSE(settings.save());
    EXPECT_FALSE(settings.saveIfNeeded());
    EXPECT_EQ(readText(longPath), damaged);

    std::filesystem::remove(longPath);
    EXPECT_TRUE(settings.save());
    SettingsFile reopened(longPath);
    EXPECT_TRUE(reopened.isValidFile());
    EXPECT_EQ(reopened.getIntValue("windowY"), 50);
}

TEST_F(SettingsFileTest, FileWithoutReadPermissionIsKeptAside)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    std::filesystem::create_directories(dir.file("Brovanelle"));
    writeText(path(), "<?xml version=\"1.0\"?>\n<PROPERTIES/>\n");
    ASSERT_EQ(chmod(path().c_str(), 0200), 0);
    {
        SettingsFile settings(path(), 0);
        EXPECT_EQ(settings.getKeptAs(), path() + ".damaged-1");
        settings.setValue("windowX", 1);
    }
    ASSERT_EQ(chmod((path() + ".damaged-1").c_str(), 0600), 0);
    EXPECT_EQ(readText(path() + ".damaged-1"), "<?xml version=\"1.0\"?>\n<PROPERTIES/>\n");
    EXPECT_EQ(SettingsFile(path()).getIntValue("windowX"), 1);
}

// A save that is cut short (the program killed, the computer losing power) leaves the file as it was:
// the new content is written beside it and moved over it only once it is whole on the disk.
TEST_F(SettingsFileTest, ProcessKilledInsideASaveLeavesTheOldFile)
{
    {
        SettingsFile settings(path(), -1);
        settings.setValue("windowX", 10);
        ASSERT_TRUE(settings.save());
    }
    const std::string before = readText(path());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Dies with the new content on the disk, before it is moved over the file.
        brovanelle::platform::beforeReplaceHook = [](const std::string&) { raise(SIGKILL); };
        SettingsFile settings(path(), -1);
        settings.setValue("windowX", 20);
        settings.save();
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save never got to the move";

    EXPECT_EQ(readText(path()), before);
    SettingsFile reopened(path(), -1);
    EXPECT_TRUE(reopened.getLoadError().empty()) << reopened.getLoadError();
    EXPECT_EQ(reopened.getIntValue("windowX"), 10);
    // The unfinished save, whole beside it; the next save writes over that leftover.
    EXPECT_EQ(SettingsFile(path() + ".tmp", -1).getIntValue("windowX"), 20);
    reopened.setValue("windowX", 30);
    ASSERT_TRUE(reopened.save());
    EXPECT_EQ(SettingsFile(path(), -1).getIntValue("windowX"), 30);
    EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(SettingsFileTest, EmptyFileHoldsNothingToKeep)
{
    std::filesystem::create_directories(dir.file("Brovanelle"));
    // White space alone counts as empty: unlike the contents refused above, it holds no settings
    // that a save could destroy.
    writeText(path(), " \n");
    SettingsFile settings(path(), -1);
    EXPECT_TRUE(settings.isValidFile());
    settings.setValue("windowX", 5);
    EXPECT_TRUE(settings.save());
}

TEST(SettingsPath, IsInTheUsersFolderOfTheProgram)
{
    brovanelle::test::TempDir dir;
    // The variable is set for the whole test process, so it is removed at the end and later tests
    // do not resolve into this folder.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(standaloneSettingsPath(), dir.file("Brovanelle/Brovanelle.settings"));
    unsetenv("XDG_CONFIG_HOME");
}

} // namespace
