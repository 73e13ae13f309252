// The program's life as its users meet it: a first run, a second launch and one that finds a stuck
// instance, launches while it quits, two users side by side, missing desktop services and a bus that
// never answers, the notice on the first close, waking from sleep, the window's place and a damaged
// settings file.
#include "tests/app/ProgramFixture.h"

#include "tests/support/BackgroundProgram.h"
#include "tests/support/BusPeer.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SilentBus.h"

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using brovanelle::test::ClientWindow;
using brovanelle::test::closeTo;
using brovanelle::test::dot;
using brovanelle::test::ellipsis;
using brovanelle::test::eventually;
using brovanelle::test::iconCentre;
using brovanelle::test::ProgramTest;
using brovanelle::test::ProgramUser;
using brovanelle::test::readText;
using brovanelle::test::RunningProgram;
using brovanelle::test::settingsOf;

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
    const auto bensWindow = bens->mainWindow();
    EXPECT_FALSE(bensWindow && bensWindow->geometry.viewable) << "the other user's program took the request";

    RunningProgram bensSecond(ben);
    EXPECT_EQ(bensSecond.waitForExit(10s), 0) << bensSecond.output();
    EXPECT_TRUE(bens->mainWindowShown(true));

    EXPECT_EQ(endSession(*annas), 0);
    EXPECT_TRUE(bens->running()) << "one user's quit ended the other's";
    EXPECT_EQ(endSession(*bens), 0);
}

// Without a tray host nothing could bring a hidden window back but another launch: closing it quits in
// order, as Quit Brovanelle does, and no notice tells of an icon that is nowhere.
TEST_F(ProgramTest, WithoutATrayClosingTheWindowQuitsInOrderAndSaysWhatItMisses)
{
    ProgramUser user; // no tray host, no session bus, no system bus
    auto program = start(user);
    // Its icon does not stand in for a tray as a small window of its own.
    for (const auto& window : brovanelle::test::windowsOfProcess(program->pid()))
        EXPECT_TRUE(!window.geometry.viewable || window.id == program->mainWindow()->id)
            << window.name << " at " << window.geometry.screenArea.toString();
    ASSERT_TRUE(settled(user));
    const auto window = program->mainWindow();
    ASSERT_TRUE(window);

    // Closed as a window manager closes it.
    ASSERT_TRUE(brovanelle::test::requestClose(window->id));
    EXPECT_EQ(program->waitForExit(1s), 0) << "still running a second after the close: " << program->output();
    ASSERT_TRUE(program->waitForExit(10s).has_value());
    const std::string said = program->output();
    EXPECT_NE(said.find("no system tray"), std::string::npos) << said;
    EXPECT_NE(said.find("waking from sleep is not followed"), std::string::npos) << said;
    EXPECT_EQ(said.find("notice"), std::string::npos) << said;
    const auto settings = settingsOf(user);
    for (const char* key : {"windowX", "windowY", "audioSetup", "shouldMuteInput", "filterState"})
        EXPECT_TRUE(settings.containsKey(key)) << key << " in " << readText(user.settingsPath());
    EXPECT_FALSE(settings.containsKey("trayExplained")) << "recorded a notice that was never shown";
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
        iconCentre(*program), 1,
        [&]
        {
            const auto window = program->mainWindow();
            return window && window->geometry.viewable;
        },
        10s));
    ASSERT_TRUE(closeMainWindow(*program));
    EXPECT_EQ(endSession(*program), 0);
    EXPECT_EQ(notices(), 1);
}

TEST_F(ProgramTest, WakingFromSleepShowsTheWindow)
{
    startTrayHost(); // so that closing the window only hides it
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
        // The server has moved it, but the program may not have read that yet: a close sent after the
        // move reaches it after the move. Without a tray host the close quits, and stores where it was.
        ASSERT_TRUE(brovanelle::test::requestClose(program->mainWindow()->id));
        EXPECT_EQ(program->waitForExit(10s), 0) << program->output();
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

TEST_F(ProgramTest, ADamagedSettingsFileIsKeptAsideAndTheSettingsStartAfresh)
{
    ProgramUser user;
    const std::string damaged = "<?xml version=\"1.0\"?>\n<PROPERTIES>\n  <VALUE name=\"windowX\" val=\"20";
    brovanelle::test::writeText(user.settingsPath(), damaged);
    auto program = start(user);
    const std::string keptAs = user.settingsPath() + ".damaged-1";
    const std::string said = program->output();
    EXPECT_NE(said.find("damaged"), std::string::npos) << said;
    EXPECT_NE(said.find("kept as " + keptAs), std::string::npos) << said;
    EXPECT_TRUE(eventually([&] { return isCentred(program->mainWindow()->geometry.screenArea); }, 10s, 10ms));
    EXPECT_EQ(endSession(*program), 0);
    EXPECT_EQ(readText(keptAs), damaged) << "not kept as it was";
    const auto settings = settingsOf(user);
    for (const char* key : {"windowX", "windowY", "audioSetup", "filterState"})
        EXPECT_TRUE(settings.containsKey(key)) << key << " in " << readText(user.settingsPath());
    EXPECT_EQ(brovanelle::test::modeOf(user.settingsPath()) & 0777, 0600u);
}

// A session that ends, or a user who quits, and a launch at once, as a login script or an impatient
// double click does: the launch is neither answered by the program on its way out nor turned away, and a
// program runs afterwards every time.
TEST_F(ProgramTest, ALaunchRightAfterTheQuitBeganAlwaysLeavesAProgramRunning)
{
    ProgramUser user;
    auto running = start(user);
    for (int launch = 1; launch <= 10; ++launch)
    {
        ASSERT_TRUE(running->signal(SIGTERM));
        auto next = std::make_unique<RunningProgram>(user);
        ASSERT_TRUE(next->started());
        EXPECT_EQ(running->waitForExit(10s), 0) << launch << ": " << running->output();
        ASSERT_TRUE(next->mainWindowShown(true))
            << launch << ": nothing runs after the quit: " << next->output();
        EXPECT_TRUE(next->running()) << launch << ": " << next->output();
        running = std::move(next);
    }
    EXPECT_EQ(endSession(*running), 0);
}

// The quit saves everything before it lets the next launch have the settings. Here the name typed last
// reaches the processor only after the quit has begun (the keys and the close come together, and the
// editor passes a typed text on a turn of the message loop later), so only the state saved at the very
// end holds it; the test takes the claim, as a waiting launch does, the moment the quitting program lets
// it go, and reads the settings right then.
TEST_F(ProgramTest, TheQuitSavesTheStateBeforeTheNextLaunchCanReadIt)
{
    ProgramUser user; // no tray host: the close quits
    auto program = start(user);
    ASSERT_TRUE(settled(user));
    const auto window = program->mainWindow();
    ASSERT_TRUE(window);
    // Into the name field, below the source's controls.
    const auto area = window->geometry.screenArea;
    ASSERT_TRUE(brovanelle::test::pointAt({area.getX() + 100, area.getY() + 221}, 1));

    const std::string lockPath = user.runtimeFolder() + "/brovanelle/instance.lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    struct stat lockFile = {};
    ASSERT_EQ(fstat(lock, &lockFile), 0);
    // The kernel's table of locks lists a process waiting for one with "->".
    const auto waitingForTheClaim = [&]
    {
        std::istringstream locks(readText("/proc/locks"));
        const std::string inode = ":" + std::to_string(lockFile.st_ino) + " ";
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        return false;
    };

    // The key and the close wait together for the program, and so does the claim's next holder.
    ASSERT_TRUE(program->signal(SIGSTOP));
    int typed = -1;
    brovanelle::test::runCommand("xdotool type q 2>&1", &typed);
    const bool closeSent = brovanelle::test::requestClose(window->id);
    auto settingsAtRelease = std::async(std::launch::async,
                                        [&]
                                        {
                                            if (flock(lock, LOCK_EX) != 0)
                                                return std::string();
                                            // Held where it stands, whatever it was about to do next.
                                            program->signal(SIGSTOP);
                                            const std::string text = readText(user.settingsPath());
                                            program->signal(SIGCONT);
                                            return text;
                                        });
    const bool waiting = eventually(waitingForTheClaim, 10s, 1ms);
    ASSERT_TRUE(program->signal(SIGCONT));
    EXPECT_EQ(typed, 0);
    EXPECT_TRUE(closeSent);
    EXPECT_TRUE(waiting) << "the test's claim did not wait";

    const bool released = settingsAtRelease.wait_for(20s) == std::future_status::ready;
    if (!released)
        program->signal(SIGKILL); // so that the waiting claim is let go
    ASSERT_TRUE(released) << "the claim was not let go: " << program->output();
    const auto settings = brovanelle::test::settingsIn(settingsAtRelease.get());
    close(lock);
    EXPECT_EQ(brovanelle::test::savedCustomName(settings), "q") << settings.getDescription();
    EXPECT_EQ(program->waitForExit(10s), 0) << program->output();

    // The next launch starts with the name typed last.
    auto next = start(user);
    EXPECT_EQ(endSession(*next), 0);
    EXPECT_EQ(brovanelle::test::savedCustomName(settingsOf(user)), "q");
}

// A session bus that takes connections and never answers (a hung session manager): the window still
// goes at once when closed, the notice gives up on its own, and a second launch brings the window back.
// The system bus, which the start asks about waking from sleep, is the same.
TEST_F(ProgramTest, ABusThatNeverAnswersHoldsUpNeitherTheWindowNorALaunch)
{
    startTrayHost();
    brovanelle::test::SilentBus bus;
    ASSERT_FALSE(bus.address().empty());
    ProgramUser user;
    user.setEnvironment("DBUS_SESSION_BUS_ADDRESS", bus.address());
    user.setEnvironment("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    auto program = start(user);
    // The window and the icon may show while the start still waits for the system bus, for at most two
    // seconds; it says so once it has given up.
    EXPECT_TRUE(eventually(
        [&] { return program->output().find("waking from sleep is not followed") != std::string::npos; }, 10s,
        10ms))
        << program->output();
    const auto window = program->mainWindow();
    ASSERT_TRUE(window);

    ASSERT_TRUE(brovanelle::test::requestClose(window->id));
    EXPECT_TRUE(eventually([&] { return !program->mainWindowViewable(); }, 1s, 5ms))
        << "still shown a second after the close";
    RunningProgram second(user);
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(eventually([&] { return program->mainWindowViewable(); }, 3s, 5ms))
        << "not shown again within 3 s of the second launch: " << second.output();
    EXPECT_EQ(second.waitForExit(10s), 0) << second.output();
    EXPECT_GE(bus.connections(), 2) << "the bus was never asked";

    EXPECT_EQ(endSession(*program), 0) << program->output();
    EXPECT_NE(program->output().find("could not be shown"), std::string::npos) << program->output();
    EXPECT_FALSE(settingsOf(user).containsKey("trayExplained")) << "recorded a notice that was never shown";
}

} // namespace
