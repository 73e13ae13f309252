// The standalone program as its users meet it, under Xvfb with a real tray host (trayer): the built
// program started as a user starts it, its window and tray icon found, pointed at and clicked through
// the X server (xdotool), its settings file read, and signals sent to it as a session's end sends them.
#include "tests/app/ProgramUnderTest.h"

#include "engine/store/PairingStore.h"
#include "interface/Palette.h"
#include "interface/SiteAddresses.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace
{

using namespace std::chrono_literals;
using brovanelle::test::ClientWindow;
using brovanelle::test::eventually;
using brovanelle::test::ProgramUser;
using brovanelle::test::readText;
using brovanelle::test::RunningProgram;

const std::string ellipsis = "\xE2\x80\xA6";
const std::string dot = "\xC2\xB7";

bool haveDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

juce::Rectangle<int> screenArea()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
}

// The settings file as the program wrote it; empty when there is none or it does not parse.
juce::StringPairArray settingsOf(const ProgramUser& user)
{
    juce::StringPairArray values;
    const auto xml = juce::parseXML(juce::String::fromUTF8(readText(user.settingsPath()).c_str()));
    if (xml == nullptr)
        return values;
    for (const auto* entry : xml->getChildWithTagNameIterator("VALUE"))
        values.set(entry->getStringAttribute("name"), entry->getFirstChildElement() != nullptr
                                                          ? entry->getFirstChildElement()->toString()
                                                          : entry->getStringAttribute("val"));
    return values;
}

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!haveDisplay())
            GTEST_SKIP() << "needs an X display (Xvfb)";
        ASSERT_FALSE(brovanelle::test::trayHostRuns()) << "another tray host runs on this display";
    }

    void startTrayHost()
    {
        trayHost = std::make_unique<brovanelle::test::TrayHost>();
        ASSERT_TRUE(trayHost->running()) << "trayer did not start";
    }

    // Starts the program for the user and waits for its window and, with a tray host, its icon.
    std::unique_ptr<RunningProgram> start(const ProgramUser& user, const brovanelle::test::Launch& launch = {})
    {
        auto program = std::make_unique<RunningProgram>(user, launch);
        EXPECT_TRUE(program->started());
        EXPECT_TRUE(program->mainWindowShown(true)) << program->output();
        if (trayHost != nullptr)
        {
            EXPECT_TRUE(iconInTray(*program)) << program->output();
        }
        return program;
    }

    // The icon docked in the tray at its own width.
    static bool iconInTray(const RunningProgram& program)
    {
        return eventually(
            [&]
            {
                const auto icon = program.trayIcon();
                return icon && icon->geometry.viewable && icon->geometry.screenArea.getWidth() == 22;
            },
            10s, 5ms);
    }

    // The fill colour the icon shows at its top middle.
    static juce::Colour iconFill(const RunningProgram& program)
    {
        const auto icon = program.trayIcon();
        if (!icon)
            return {};
        return brovanelle::test::captureScreen(icon->geometry.screenArea).getPixelAt(11, 2);
    }

    static bool closeTo(juce::Colour a, juce::Colour b)
    {
        return std::abs(a.getRed() - b.getRed()) + std::abs(a.getGreen() - b.getGreen()) +
                   std::abs(a.getBlue() - b.getBlue()) <
               24;
    }

    // Horizontally centred, and vertically as a window of its first height was.
    static bool isCentred(juce::Rectangle<int> area)
    {
        const auto screen = screenArea();
        return area.getCentreX() == screen.getCentreX() && area.getY() <= screen.getCentreY() - area.getHeight() / 2 &&
               area.getY() >= screen.getCentreY() - area.getHeight() / 2 - 60 && screen.contains(area);
    }

    // Quits through SIGTERM as the session's end does, and gives the exit code.
    static int endSession(RunningProgram& program)
    {
        program.signal(SIGTERM);
        return program.waitForExit(10s).value_or(-1);
    }

    std::unique_ptr<brovanelle::test::TrayHost> trayHost;
};

TEST_F(ProgramTest, FirstRunCentresTheWindowAndSavesTheSettingsPrivately)
{
    startTrayHost();
    ProgramUser user;
    auto program = start(user);
    const auto window = program->mainWindow();
    ASSERT_TRUE(window);
    // Centred as it opened; the editor may have grown downwards since, as its texts came in.
    EXPECT_TRUE(isCentred(window->geometry.screenArea)) << window->geometry.screenArea.toString();
    EXPECT_TRUE(eventually([&] { return closeTo(iconFill(*program), juce::Colour(0xFF6B7280)); }, 10s, 10ms))
        << iconFill(*program).toString();
    // Once the capture of what the computer plays runs, as its diagnostic line says each second.
    EXPECT_TRUE(eventually(
        [&] { return readText(user.dataFolder() + "/Logs/standalone.log").find("tapActive=1") != std::string::npos; },
        10s, 10ms));
    brovanelle::test::saveImage(brovanelle::test::captureScreen(program->mainWindow()->geometry.screenArea),
                                "program-main-window");

    // Nothing has changed that is kept: the file comes at the end.
    EXPECT_FALSE(std::filesystem::exists(user.settingsPath()));
    EXPECT_EQ(endSession(*program), 0) << program->output();
    EXPECT_EQ(brovanelle::test::modeOf(user.settingsPath()) & 0777, 0600u);
    EXPECT_EQ(brovanelle::test::modeOf(user.dataFolder()) & 0777, 0700u);
    const auto settings = settingsOf(user);
    for (const char* key : {"windowX", "windowY", "audioSetup", "shouldMuteInput", "filterState"})
        EXPECT_TRUE(settings.containsKey(key)) << key << " in " << readText(user.settingsPath());
    EXPECT_EQ(settings["windowX"].getIntValue(), window->geometry.screenArea.getX());
    EXPECT_EQ(settings["windowY"].getIntValue(), window->geometry.screenArea.getY());
    // Nothing of the program's outside the user's folder of it.
    EXPECT_FALSE(std::filesystem::exists(user.home() + "/.config/Brovanelle.settings"));
}

} // namespace
