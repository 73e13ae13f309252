// The standalone program as its users meet it, under Xvfb with a real tray host (trayer): the built
// program started as a user starts it, its window and tray icon found, pointed at and clicked through
// the X server (xdotool), its settings file read, and signals sent to it as a session's end sends them.
#include "tests/app/RunningProgram.h"

#include "engine/store/PairingStore.h"
#include "interface/Palette.h"
#include "interface/SiteAddresses.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/BusPeer.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeBrowser.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SimulatedPhone.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
        ASSERT_TRUE(brovanelle::test::makeWindowManagerAtoms());
    }

    void startTrayHost()
    {
        trayHost = std::make_unique<brovanelle::test::TrayHost>();
        ASSERT_TRUE(trayHost->running()) << "trayer did not start";
    }

    // Starts the program for the user and waits for its window and, with a tray host, its icon.
    std::unique_ptr<RunningProgram> start(const ProgramUser& user,
                                          const brovanelle::test::Launch& launch = {})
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

    // The menu's rows in a state of the program.
    static std::vector<std::string> menuRows(const std::string& status, bool sharing,
                                             const std::string& update = {})
    {
        std::vector<std::string> rows{status,
                                      "---",
                                      sharing ? "Stop Sharing" : "Start Sharing",
                                      "Pair Phone" + ellipsis,
                                      "---",
                                      "Open Brovanelle",
                                      "Audio Settings" + ellipsis,
                                      "Get the iPhone App",
                                      "Brovanelle Support"};
        if (!update.empty())
            rows.push_back("Download Update (" + update + ")" + ellipsis);
        for (const char* row : {"Open at Login", "---", "Quit Brovanelle"})
            rows.emplace_back(row);
        return rows;
    }

    static std::string describeRows(const std::vector<std::string>& rows)
    {
        std::string text;
        for (const auto& row : rows)
            text += (text.empty() ? "" : " | ") + row;
        return text;
    }

    static juce::Point<int> iconCentre(const RunningProgram& program)
    {
        const auto icon = program.trayIcon();
        return icon ? icon->geometry.screenArea.getCentre() : juce::Point<int>();
    }

    // Right-clicks the icon until its menu shows, checks that it holds those rows and keeps a snapshot.
    std::optional<ClientWindow> openMenu(const RunningProgram& program, const std::vector<std::string>& rows,
                                         const std::string& snapshot = {})
    {
        // A second right click while a slow menu opens would close it again: the next try waits long.
        std::optional<ClientWindow> menu;
        EXPECT_TRUE(brovanelle::test::clickUntil(
            iconCentre(program), 3, [&] { return (menu = program.otherWindow("menu")).has_value(); }, 20s,
            4s))
            << program.output();
        if (!menu)
            return menu;
        EXPECT_EQ(menu->geometry.screenArea.getHeight(), brovanelle::test::menuHeight(rows))
            << "not the height of the rows " << describeRows(rows);
        if (!snapshot.empty())
            brovanelle::test::saveImage(brovanelle::test::captureScreen(menu->geometry.screenArea), snapshot);
        return menu;
    }

    // Points at a row of the open menu until it is highlighted, then clicks it; true once the menu has
    // gone.
    static bool choose(const RunningProgram& program, const ClientWindow& menu,
                       const std::vector<std::string>& rows, const std::string& row)
    {
        const int middle = brovanelle::test::rowMiddle(rows, row);
        if (middle < 0)
            return false;
        const auto area = menu.geometry.screenArea;
        const juce::Point<int> target(area.getX() + area.getWidth() / 2, area.getY() + middle);
        const auto highlighted = [&]
        {
            return closeTo(
                brovanelle::test::captureScreen({area.getX() + 4, target.y - 6, 1, 1}).getPixelAt(0, 0),
                palette::accent);
        };
        if (!brovanelle::test::pointAt(target) || !eventually(highlighted, 10s, 10ms))
            return false;
        // JUCE's menu takes no click in the first quarter second after it opens; clicked again until it
        // goes, the item acts once.
        return brovanelle::test::clickUntil(
            target, 1, [&] { return !program.otherWindow("menu").has_value(); }, 10s);
    }

    bool chooseFromMenu(const RunningProgram& program, const std::vector<std::string>& rows,
                        const std::string& row, const std::string& snapshot = {})
    {
        const auto menu = openMenu(program, rows, snapshot);
        return menu && choose(program, *menu, rows, row);
    }

    // Clicks where no window is, which closes an open menu without choosing anything.
    static bool dismissMenu(const RunningProgram& program)
    {
        return brovanelle::test::pointAt({screenArea().getRight() - 5, 5}, 1) &&
               eventually([&] { return !program.otherWindow("menu").has_value(); }, 10s, 10ms);
    }

    static bool closeMainWindow(const RunningProgram& program)
    {
        const auto window = program.mainWindow();
        return window && brovanelle::test::requestClose(window->id) && program.mainWindowShown(false);
    }

    std::unique_ptr<brovanelle::test::TrayHost> trayHost;
};

// A phone paired with the user's computer: its key is in the user's pairing store.
struct PairedPhone
{
    explicit PairedPhone(const std::string& name) : phone(name) {}
    brovanelle::test::SimulatedPhone phone;
};

// Pairs the phones in the user's pairing store as the program would have, before it runs.
void pairBeforehand(const ProgramUser& user, std::vector<std::unique_ptr<PairedPhone>>& phones)
{
    const std::string config = user.home() + "/.config";
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string kept = before != nullptr ? before : "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1); // the store's sealing key lies in the same folder
    {
        brovanelle::PairingStore store(brovanelle::PairingStore::defaultPath());
        std::string error;
        ASSERT_TRUE(store.ensureIdentity(&error)) << error;
        for (auto& paired : phones)
        {
            auto& phone = paired->phone;
            brovanelle::randomBytes(phone.deviceId.data(), phone.deviceId.size());
            brovanelle::randomBytes(phone.key.data(), phone.key.size());
            phone.hasKey = true;
            brovanelle::PairedDevice device;
            device.id = phone.deviceId;
            device.key = phone.key;
            device.name = phone.name;
            device.pairedAt = 1700000000;
            ASSERT_TRUE(store.addDevice(device, &error)) << error;
        }
    }
    if (before != nullptr)
        setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// The user's update cache, fresh, as a check that learnt of `version` today left it.
void knowUpdate(const ProgramUser& user, const std::string& version)
{
    brovanelle::test::writeText(user.dataFolder() + "/update-check.json",
                                "{\"checked\": " + std::to_string(juce::Time::currentTimeMillis()) +
                                    ", \"version\": \"" + version +
                                    "\", \"url\": \"https://tarnwick.com/Brovanelle/download#linux\"}");
}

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
    EXPECT_TRUE(settled(user));
    brovanelle::test::saveImage(brovanelle::test::captureScreen(program->mainWindow()->geometry.screenArea),
                                "program-main-window");

    // Nothing has changed that is kept: the file comes at the end.
    EXPECT_FALSE(std::filesystem::exists(user.settingsPath()));
    EXPECT_EQ(endSession(*program), 0) << program->output();
    EXPECT_EQ(brovanelle::test::modeOf(user.settingsPath()) & 0777, 0600u);
    const auto settings = settingsOf(user);
    for (const char* key : {"windowX", "windowY", "audioSetup", "shouldMuteInput", "filterState"})
        EXPECT_TRUE(settings.containsKey(key)) << key << " in " << readText(user.settingsPath());
    EXPECT_EQ(settings["windowX"].getIntValue(), window->geometry.screenArea.getX());
    EXPECT_EQ(settings["windowY"].getIntValue(), window->geometry.screenArea.getY());
    // Nothing of the program's outside the user's folder of it.
    EXPECT_FALSE(std::filesystem::exists(user.home() + "/.config/Brovanelle.settings"));
}

TEST_F(ProgramTest, EveryItemOfTheTrayMenuActs)
{
    startTrayHost();
    brovanelle::test::FakeBrowser browser;
    ProgramUser user;
    knowUpdate(user, "0.2.0");
    // Started by its name from the PATH in another folder, as from a shell: the login entry must still
    // name the program's own file.
    const auto program = std::filesystem::path(RunningProgram::programPath());
    auto running = start(user, {program.filename().string(), user.folder(), program.parent_path().string()});
    const auto rows = menuRows("Not sharing", false, "0.2.0");

    EXPECT_TRUE(chooseFromMenu(*running, rows, "Get the iPhone App", "program-tray-menu-with-update"));
    EXPECT_EQ(browser.waitForCall(), "1\n" + std::string(phoneAppStoreUrl) + "\n");
    EXPECT_TRUE(chooseFromMenu(*running, rows, "Brovanelle Support"));
    EXPECT_EQ(browser.waitForCall(), "1\n" + std::string(supportPageUrl) + "\n");
    EXPECT_TRUE(chooseFromMenu(*running, rows, "Download Update (0.2.0)" + ellipsis));
    EXPECT_EQ(browser.waitForCall(), "1\nhttps://tarnwick.com/Brovanelle/download#linux\n");

    EXPECT_TRUE(chooseFromMenu(*running, rows, "Open at Login"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(user.autostartEntry()); }, 10s, 10ms));
    const std::string entry = readText(user.autostartEntry());
    EXPECT_NE(entry.find("\nExec=\"" + std::filesystem::canonical(program).string() + "\"\n"),
              std::string::npos)
        << entry;
    int status = -1;
    const std::string verdict =
        brovanelle::test::runCommand("desktop-file-validate '" + user.autostartEntry() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << verdict;
    EXPECT_TRUE(chooseFromMenu(*running, rows, "Open at Login", "program-tray-menu-open-at-login"));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(user.autostartEntry()); }, 10s, 10ms));

    // Closing only hides the window; the program goes on in the tray.
    ASSERT_TRUE(closeMainWindow(*running));
    EXPECT_TRUE(running->running());
    EXPECT_TRUE(chooseFromMenu(*running, rows, "Open Brovanelle"));
    EXPECT_TRUE(running->mainWindowShown(true));
    ASSERT_TRUE(closeMainWindow(*running));
    EXPECT_TRUE(brovanelle::test::clickUntil(
        iconCentre(*running), 1,
        [&] { return running->mainWindow() && running->mainWindow()->geometry.viewable; }, 10s))
        << "a left click shows the window";

    // Pair Phone… shows the window and starts sharing for the pairing: the icon turns orange.
    ASSERT_TRUE(closeMainWindow(*running));
    EXPECT_TRUE(chooseFromMenu(*running, rows, "Pair Phone" + ellipsis));
    EXPECT_TRUE(running->mainWindowShown(true));
    EXPECT_TRUE(eventually([&] { return closeTo(iconFill(*running), palette::accent); }, 10s, 10ms))
        << iconFill(*running).toString();
    brovanelle::test::saveImage(brovanelle::test::captureScreen(running->mainWindow()->geometry.screenArea),
                                "program-pairing");

    EXPECT_TRUE(chooseFromMenu(*running, menuRows("Sharing " + dot + " waiting for a phone", true, "0.2.0"),
                               "Audio Settings" + ellipsis, "program-tray-menu-waiting"));
    std::optional<ClientWindow> dialog;
    EXPECT_TRUE(eventually([&] { return (dialog = running->otherWindow("Audio/MIDI Settings")).has_value(); },
                           10s, 10ms));
    if (dialog)
        brovanelle::test::saveImage(brovanelle::test::captureScreen(dialog->geometry.screenArea),
                                    "program-audio-settings");

    // The session ends with the dialog open: it is dismissed and the program quits in order.
    EXPECT_EQ(endSession(*running), 0) << running->output();
    EXPECT_TRUE(settingsOf(user).containsKey("filterState"));
}

TEST_F(ProgramTest, QuitFromTheTrayMenu)
{
    startTrayHost();
    ProgramUser user;
    auto program = start(user);
    EXPECT_TRUE(chooseFromMenu(*program, menuRows("Not sharing", false), "Quit Brovanelle",
                               "program-tray-menu-not-sharing"));
    EXPECT_EQ(program->waitForExit(10s), 0) << program->output();
    EXPECT_TRUE(settingsOf(user).containsKey("filterState"));
}

TEST_F(ProgramTest, SessionEndWhileSharingTellsThePhonesAndSavesEverything)
{
    startTrayHost();
    ProgramUser user;
    std::vector<std::unique_ptr<PairedPhone>> phones;
    for (const char* name : {"First phone", "Second phone", "Third phone"})
        phones.push_back(std::make_unique<PairedPhone>(name));
    pairBeforehand(user, phones);
    auto program = start(user);
    ASSERT_TRUE(settled(user)); // a move of the window later on stays where it was put

    EXPECT_TRUE(chooseFromMenu(*program, menuRows("Not sharing", false), "Start Sharing"));
    EXPECT_TRUE(eventually([&] { return closeTo(iconFill(*program), palette::accent); }, 10s, 10ms))
        << iconFill(*program).toString();
    std::vector<int> ports;
    ASSERT_TRUE(eventually([&] { return !(ports = program->listeningPorts()).empty(); }, 10s, 10ms));
    const auto port = static_cast<std::uint16_t>(ports.front());

    // Two phones listen, the third is only connected. The listening ones read all the while, as a
    // phone does: one that stops reading is dropped by the computer after a while.
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < phones.size(); ++i)
    {
        std::string error;
        auto& phone = phones[i]->phone;
        ASSERT_TRUE(phone.connectAndAuthenticate(port, &error)) << phone.name << ": " << error;
        if (i < 2)
        {
            ASSERT_TRUE(phone.listen(0)) << phone.name;
            readers.emplace_back(
                [&phone]
                {
                    // Until the computer says STOP or closes; at most a minute.
                    phone.readUntil([&] { return !phone.stops.empty(); }, 60000ms);
                });
        }
    }
    // The status reaches the menu with the editor's next refresh.
    const auto rows = menuRows("Sharing " + dot + " 2 phones listening", true);
    ASSERT_TRUE(openMenu(*program, rows, "program-tray-menu-two-phones"));
    EXPECT_TRUE(dismissMenu(*program));

    // Moved since it opened: only the orderly end stores where it is now.
    const auto window = program->mainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(brovanelle::test::moveWindow(window->id, {150, 120}));
    ASSERT_TRUE(eventually(
        [&]
        { return program->mainWindow()->geometry.screenArea.getPosition() == juce::Point<int>(150, 120); },
        10s, 10ms));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(program->signal(SIGTERM));
    const auto exitCode = program->waitForExit(1s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(exitCode.has_value()) << "still running a second after SIGTERM";
    EXPECT_EQ(*exitCode, 0) << program->output();
    EXPECT_LT(took, 1s);
    for (auto& reader : readers)
        reader.join();
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_FALSE(phones[i]->phone.stops.empty()) << phones[i]->phone.name << " got no STOP";
    const auto settings = settingsOf(user);
    EXPECT_EQ(settings["windowX"], "150");
    EXPECT_EQ(settings["windowY"], "120");
    EXPECT_TRUE(settings.containsKey("filterState"));
}

// The file as it lies on the disk: its content, and which file it is.
struct FileState
{
    std::string content;
    ino_t inode = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileState& other) const
    {
        return content == other.content && inode == other.inode && modifiedNs == other.modifiedNs;
    }
};

FileState fileState(const std::string& path)
{
    FileState state;
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0)
        return state;
    state.content = readText(path);
    state.inode = info.st_ino;
    state.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return state;
}

TEST_F(ProgramTest, ASecondLaunchHandsOverAndLeavesTheSettingsAlone)
{
    startTrayHost();
    ProgramUser user;
    {
        auto first = start(user);
        EXPECT_EQ(endSession(*first), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(user.settingsPath()));

    auto running = start(user);
    ASSERT_TRUE(closeMainWindow(*running));
    const FileState before = fileState(user.settingsPath());

    RunningProgram second(user);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitForExit(10s), 0) << second.output();
    EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();
    EXPECT_TRUE(running->mainWindowShown(true)) << "the running program did not show its window";
    EXPECT_TRUE(fileState(user.settingsPath()) == before) << "the second launch touched the settings";
    EXPECT_TRUE(running->running());
    EXPECT_EQ(endSession(*running), 0);
}

TEST_F(ProgramTest, ALaunchThatFindsAnInstanceThatDoesNotAnswerEndsWithoutStarting)
{
    // The user's instance holds its claim but takes no requests (hung, or stopped in a debugger).
    ProgramUser user;
    const std::string claim = user.runtimeFolder() + "/brovanelle";
    ASSERT_EQ(mkdir(claim.c_str(), 0700), 0);
    const int lock = open((claim + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    RunningProgram launch(user);
    EXPECT_EQ(launch.waitForExit(20s), 1) << launch.output();
    EXPECT_NE(launch.output().find("did not answer"), std::string::npos) << launch.output();
    EXPECT_FALSE(launch.mainWindow().has_value());
    EXPECT_FALSE(std::filesystem::exists(user.settingsPath())) << "it touched the settings";
    close(lock);
}

TEST_F(ProgramTest, TwoUsersRunSideBySideWithoutSeeingEachOther)
{
    startTrayHost();
    ProgramUser anna;
    ProgramUser ben;
    auto annas = start(anna);
    auto bens = start(ben);
    ASSERT_NE(annas->trayIcon()->id, bens->trayIcon()->id);
    ASSERT_TRUE(closeMainWindow(*annas));
    ASSERT_TRUE(closeMainWindow(*bens));

    RunningProgram annasSecond(anna);
    EXPECT_EQ(annasSecond.waitForExit(10s), 0) << annasSecond.output();
    EXPECT_TRUE(annas->mainWindowShown(true));
    EXPECT_FALSE(bens->mainWindow()->geometry.viewable) << "the other user's program took the request";

    RunningProgram bensSecond(ben);
    EXPECT_EQ(bensSecond.waitForExit(10s), 0) << bensSecond.output();
    EXPECT_TRUE(bens->mainWindowShown(true));

    EXPECT_EQ(endSession(*annas), 0);
    EXPECT_TRUE(bens->running()) << "one user's quit ended the other's";
    EXPECT_EQ(endSession(*bens), 0);
}

TEST_F(ProgramTest, WithoutTrayNotificationsOrSystemBusItStillRunsAndSaysWhatItMisses)
{
    ProgramUser user; // no tray host, no session bus, no system bus
    auto program = start(user);
    // Its icon does not stand in for a tray as a small window of its own.
    for (const auto& window : brovanelle::test::windowsOfProcess(program->pid()))
        EXPECT_TRUE(!window.geometry.viewable || window.id == program->mainWindow()->id)
            << window.name << " at " << window.geometry.screenArea.toString();
    ASSERT_TRUE(closeMainWindow(*program));
    EXPECT_TRUE(eventually([&] { return program->output().find("notice") != std::string::npos; }, 10s, 10ms));
    EXPECT_TRUE(program->running());
    const std::string said = program->output();
    EXPECT_NE(said.find("no system tray"), std::string::npos) << said;
    EXPECT_NE(said.find("waking from sleep is not followed"), std::string::npos) << said;
    EXPECT_NE(said.find("could not be shown"), std::string::npos) << said;
    EXPECT_EQ(endSession(*program), 0) << program->output();
    EXPECT_FALSE(settingsOf(user).containsKey("trayExplained")) << "recorded a notice that was never shown";
}

TEST_F(ProgramTest, TheNoticeComesOnTheFirstCloseAndIsSavedSoonAfter)
{
    startTrayHost();
    brovanelle::test::PrivateBus sessionBus;
    ASSERT_FALSE(sessionBus.address().empty());
    brovanelle::test::TempDir dunstHome;
    brovanelle::test::BackgroundProgram dunst({"dunst"}, {"DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address(),
                                                          "XDG_CONFIG_HOME=" + dunstHome.path().string()});
    brovanelle::test::BusPeer observer(sessionBus.address());
    ASSERT_TRUE(eventually([&] { return observer.nameHasOwner("org.freedesktop.Notifications"); }, 10s, 20ms))
        << "dunst did not start";
    const auto notices = [&]
    {
        int total = 0;
        std::istringstream counts(brovanelle::test::runCommand("DBUS_SESSION_BUS_ADDRESS='" +
                                                               sessionBus.address() + "' dunstctl count"));
        std::string line;
        while (std::getline(counts, line))
            if (const auto colon = line.find(':'); colon != std::string::npos)
                total += std::atoi(line.c_str() + colon + 1);
        return total;
    };

    ProgramUser user;
    user.setEnvironment("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
    auto program = start(user);
    ASSERT_FALSE(std::filesystem::exists(user.settingsPath()));
    ASSERT_TRUE(closeMainWindow(*program));
    EXPECT_TRUE(eventually([&] { return notices() == 1; }, 10s, 20ms)) << notices();
    // The change is saved a few seconds later, while the program runs on.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(user.settingsPath()); }, 10s, 20ms));
    EXPECT_TRUE(program->running());
    EXPECT_EQ(settingsOf(user)["trayExplained"], "1");

    // Later closes only hide the window.
    EXPECT_TRUE(brovanelle::test::clickUntil(
        iconCentre(*program), 1, [&] { return program->mainWindow()->geometry.viewable; }, 10s));
    ASSERT_TRUE(closeMainWindow(*program));
    EXPECT_EQ(endSession(*program), 0);
    EXPECT_EQ(notices(), 1);
}

TEST_F(ProgramTest, WakingFromSleepShowsTheWindow)
{
    brovanelle::test::PrivateBus systemBus;
    ASSERT_FALSE(systemBus.address().empty());
    brovanelle::test::BusPeer logind(systemBus.address());
    ASSERT_TRUE(logind.ownName("org.freedesktop.login1"));
    ProgramUser user;
    user.setEnvironment("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address());
    auto program = start(user);
    EXPECT_EQ(program->output().find("waking from sleep"), std::string::npos) << program->output();
    ASSERT_TRUE(eventually([&] { return logind.otherConnections().size() == 1; }, 10s, 10ms));
    ASSERT_TRUE(closeMainWindow(*program));
    ASSERT_TRUE(logind.emitBooleanSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         "PrepareForSleep", true));
    ASSERT_TRUE(logind.emitBooleanSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         "PrepareForSleep", false));
    EXPECT_TRUE(program->mainWindowShown(true));
    EXPECT_EQ(endSession(*program), 0);
}

TEST_F(ProgramTest, TheWindowReopensWhereItWasOrCentredWhenThatIsOffTheScreens)
{
    ProgramUser user;
    {
        auto program = start(user);
        ASSERT_TRUE(settled(user));
        ASSERT_TRUE(brovanelle::test::moveWindow(program->mainWindow()->id, {200, 150}));
        ASSERT_TRUE(eventually(
            [&] {
                return program->mainWindow()->geometry.screenArea.getPosition() == juce::Point<int>(200, 150);
            },
            10s, 10ms));
        EXPECT_EQ(endSession(*program), 0);
    }
    {
        auto program = start(user);
        EXPECT_TRUE(eventually(
            [&] {
                return program->mainWindow()->geometry.screenArea.getPosition() == juce::Point<int>(200, 150);
            },
            10s, 10ms))
            << program->mainWindow()->geometry.screenArea.toString();
        EXPECT_EQ(endSession(*program), 0);
    }
    // An unset position, and one on a screen that has been removed since, centre the window.
    const std::string saved = readText(user.settingsPath());
    for (const auto& [x, y] : {std::pair{-100, 300}, std::pair{-1500, 200}})
    {
        juce::String edited =
            juce::String::fromUTF8(saved.c_str())
                .replace("name=\"windowX\" val=\"200\"", "name=\"windowX\" val=\"" + juce::String(x) + "\"")
                .replace("name=\"windowY\" val=\"150\"", "name=\"windowY\" val=\"" + juce::String(y) + "\"");
        ASSERT_NE(edited.toStdString(), saved);
        brovanelle::test::writeText(user.settingsPath(), edited.toStdString());
        auto program = start(user);
        EXPECT_TRUE(
            eventually([&] { return isCentred(program->mainWindow()->geometry.screenArea); }, 10s, 10ms))
            << x << ", " << y << ": " << program->mainWindow()->geometry.screenArea.toString();
        EXPECT_EQ(endSession(*program), 0);
    }
}

TEST_F(ProgramTest, ADamagedSettingsFileIsReportedAndKept)
{
    ProgramUser user;
    const std::string damaged = "<?xml version=\"1.0\"?>\n<PROPERTIES>\n  <VALUE name=\"windowX\" val=\"20";
    brovanelle::test::writeText(user.settingsPath(), damaged);
    auto program = start(user);
    EXPECT_NE(program->output().find("damaged"), std::string::npos) << program->output();
    EXPECT_TRUE(eventually([&] { return isCentred(program->mainWindow()->geometry.screenArea); }, 10s, 10ms));
    EXPECT_EQ(endSession(*program), 0);
    EXPECT_EQ(readText(user.settingsPath()), damaged) << "written over before it was ever read";
}

} // namespace
