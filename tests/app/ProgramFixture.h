#pragma once

// The standalone program as its users meet it, under Xvfb with a real tray host (trayer): the built
// program started as a user starts it, its window and tray icon found, pointed at and clicked through
// the X server (xdotool), its menu's rows chosen, its settings file read, and signals sent to it as a
// session's end sends them.

#include "tests/app/RunningProgram.h"

#include "interface/Palette.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovanelle::test
{

using namespace std::chrono_literals;

inline juce::Rectangle<int> screenArea()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
}

// The values of a settings file's text; empty when it does not parse.
inline juce::StringPairArray settingsIn(const std::string& text)
{
    juce::StringPairArray values;
    const auto xml = juce::parseXML(juce::String::fromUTF8(text.c_str()));
    if (xml == nullptr)
        return values;
    for (const auto* entry : xml->getChildWithTagNameIterator("VALUE"))
        values.set(entry->getStringAttribute("name"), entry->getFirstChildElement() != nullptr
                                                          ? entry->getFirstChildElement()->toString()
                                                          : entry->getStringAttribute("val"));
    return values;
}

// The settings file as the program wrote it; empty when there is none or it does not parse.
inline juce::StringPairArray settingsOf(const ProgramUser& user)
{
    return settingsIn(readText(user.settingsPath()));
}

// The source's own name kept in the processor's state ("filterState"); none when there is no state.
inline std::optional<std::string> savedCustomName(const juce::StringPairArray& settings)
{
    if (!settings.containsKey("filterState"))
        return std::nullopt;
    juce::MemoryBlock state;
    if (!state.fromBase64Encoding(settings["filterState"]))
        return std::nullopt;
    const auto xml =
        juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    if (xml == nullptr || !xml->hasAttribute("customName"))
        return std::nullopt;
    return xml->getStringAttribute("customName").toStdString();
}

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!haveDisplay())
            GTEST_SKIP() << "needs an X display (Xvfb)";
        ASSERT_FALSE(trayHostRuns()) << "another tray host runs on this display";
        ASSERT_TRUE(makeWindowManagerAtoms());
    }

    void startTrayHost()
    {
        trayHost = std::make_unique<TrayHost>();
        ASSERT_TRUE(trayHost->running()) << "trayer did not start";
    }

    // Starts the program for the user and waits for its window and, with a tray host, its icon.
    std::unique_ptr<RunningProgram> start(const ProgramUser& user, const Launch& launch = {})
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
        return captureScreen(icon->geometry.screenArea).getPixelAt(11, 2);
    }

    // The program has run for a second: its processor has written its first diagnostic line, and the
    // editor has taken the height of its texts (a window moved before may be put back by that resize).
    static bool settled(const ProgramUser& user)
    {
        return eventually(
            [&]
            { return readText(user.dataFolder() + "/Logs/standalone.log").find('\n') != std::string::npos; },
            10s, 10ms);
    }

    // Horizontally centred, and vertically as a window of its first height was.
    static bool isCentred(juce::Rectangle<int> area)
    {
        const auto screen = screenArea();
        return area.getCentreX() == screen.getCentreX() &&
               area.getY() <= screen.getCentreY() - area.getHeight() / 2 &&
               area.getY() >= screen.getCentreY() - area.getHeight() / 2 - 60 && screen.contains(area);
    }

    // Quits through SIGTERM as the session's end does, and gives the exit code.
    static int endSession(RunningProgram& program)
    {
        program.signal(SIGTERM);
        return program.waitForExit(10s).value_or(-1);
    }

    static std::string describeRows(const std::vector<std::string>& rows)
    {
        std::string text;
        for (const auto& row : rows)
            text += (text.empty() ? "" : " | ") + row;
        return text;
    }

    // Right-clicks the icon until its menu shows, checks that it holds those rows and keeps a snapshot.
    std::optional<ClientWindow> openMenu(const RunningProgram& program, const std::vector<std::string>& rows,
                                         const std::string& snapshot = {})
    {
        auto menu = openTrayMenu(program);
        EXPECT_TRUE(menu) << program.output();
        if (!menu)
            return menu;
        EXPECT_EQ(menu->geometry.screenArea.getHeight(), menuHeight(rows))
            << "not the height of the rows " << describeRows(rows);
        if (!snapshot.empty())
            saveImage(captureScreen(menu->geometry.screenArea), snapshot);
        return menu;
    }

    bool chooseFromMenu(const RunningProgram& program, const std::vector<std::string>& rows,
                        const std::string& row, const std::string& snapshot = {})
    {
        const auto menu = openMenu(program, rows, snapshot);
        return menu && chooseMenuRow(program, *menu, rows, row);
    }

    // Clicks where no window is, which closes an open menu without choosing anything.
    static bool dismissMenu(const RunningProgram& program)
    {
        return pointAt({screenArea().getRight() - 5, 5}, 1) &&
               eventually([&] { return !program.otherWindow("menu").has_value(); }, 10s, 10ms);
    }

    static bool closeMainWindow(const RunningProgram& program)
    {
        const auto window = program.mainWindow();
        return window && requestClose(window->id) && program.mainWindowShown(false);
    }

    std::unique_ptr<TrayHost> trayHost;
};

} // namespace brovanelle::test
