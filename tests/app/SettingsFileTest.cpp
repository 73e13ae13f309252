/*
 * Checks SettingsFile against real files: when it writes, with which permissions, whether its
 * format is interchangeable with JUCE's, and which existing contents it refuses to replace. Each
 * test works in a temporary folder of its own and lets one object go out of scope, or saves it,
 * before another reads the same path. The constructor's second argument is the save delay in
 * milliseconds; tests that pass -1 save explicitly or through destruction. Since destruction also
 * saves, checks that a file was left alone come after the object's scope has closed.
 */
#include "app/SettingsFile.h"

#include "tests/interface/InterfaceTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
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
// the next save; this file keeps it.
TEST_F(SettingsFileTest, FileThatCannotBeReadIsNeverWrittenOver)
{
    std::string valid;
    {
        // A real saved file is made first, so that the case cut short is the first half of what
        // the program would write, not an invented fragment.
        SettingsFile settings(dir.file("valid"), -1);
        for (const auto& [key, value] : typicalValues)
            settings.setValue(key, juce::String::fromUTF8(value));
        ASSERT_TRUE(settings.save());
        valid = readText(dir.file("valid"));
    }
    const struct
    {
        const char* description;
        // A std::string because the binary case begins with a zero byte, which would end a C
        // string. Its length is given: 3 bytes, the 4 letters of PROP and 1 byte make 8.
        std::string content;
    } cases[] = {
        {"not XML", "windowX=10\n"},
        {"cut short by a crash", valid.substr(0, valid.size() / 2)},
        {"another XML document", "<?xml version=\"1.0\"?>\n<OTHER/>\n"},
        {"binary bytes", std::string("\x00\x01\x02PROP\xFF", 8)},
    };
    for (const auto& c : cases)
    {
        std::filesystem::create_directories(dir.file("Brovanelle"));
        writeText(path(), c.content);
        {
            // A delay of 0 asks for saving as soon as possible, so the timed save is put to the
            // test along with the explicit ones and the destructor.
            SettingsFile settings(path(), 0);
            EXPECT_FALSE(settings.isValidFile()) << c.description;
            // The error must name the file, so that a user can find what has to be repaired or
            // removed.
            EXPECT_NE(settings.getLoadError().find(path()), std::string::npos) << c.description;
            EXPECT_EQ(settings.getValue("windowX", "-100"), "-100") << c.description;

            // The program runs on with this run's settings in memory.
            settings.setValue("windowX", 300);
            EXPECT_EQ(settings.getIntValue("windowX"), 300);
            EXPECT_FALSE(settings.save()) << c.description;
            EXPECT_FALSE(settings.saveIfNeeded()) << c.description;
        }
        // The object is gone by now, so its last chance to save has passed too; the content must
        // be the same byte for byte.
        EXPECT_EQ(readText(path()), c.content) << c.description;
        EXPECT_FALSE(std::filesystem::exists(path() + ".tmp")) << c.description;
    }
}

TEST_F(SettingsFileTest, UnreadableFileIsKeptAndSavingResumesOnceItIsRemoved)
{
    // A folder where the file should be cannot be read, not even by root.
    std::filesystem::create_directories(path());
    SettingsFile settings(path(), -1);
    EXPECT_FALSE(settings.isValidFile());
    settings.setValue("windowY", 50);
    EXPECT_FALSE(settings.save());
    EXPECT_TRUE(std::filesystem::is_directory(path()));

    // remove takes a folder only when it is empty and throws otherwise, so this also shows that
    // the failed save left nothing inside.
    std::filesystem::remove(path());
    // The same object saves now: the refusal depends on what lies at the path, and the value set
    // before was kept in memory.
    EXPECT_TRUE(settings.save());
    SettingsFile reopened(path());
    EXPECT_TRUE(reopened.isValidFile());
    EXPECT_EQ(reopened.getIntValue("windowY"), 50);
}

TEST_F(SettingsFileTest, FileWithoutReadPermissionIsKept)
{
    // Root passes permission checks, so the file below would be readable and the case would not
    // arise.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    std::filesystem::create_directories(dir.file("Brovanelle"));
    writeText(path(), "<?xml version=\"1.0\"?>\n<PROPERTIES/>\n");
    // Writable but not readable: the system would allow an overwrite, so it is SettingsFile that
    // must hold back.
    ASSERT_EQ(chmod(path().c_str(), 0200), 0);
    {
        SettingsFile settings(path(), 0);
        EXPECT_FALSE(settings.isValidFile());
        settings.setValue("windowX", 1);
    }
    // Reading is allowed again so that the test itself can compare the content.
    ASSERT_EQ(chmod(path().c_str(), 0600), 0);
    EXPECT_EQ(readText(path()), "<?xml version=\"1.0\"?>\n<PROPERTIES/>\n");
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
