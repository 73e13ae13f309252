// The program's tray icon and its menu, chosen from as a user chooses: every item, Quit, the end of the
// session while phones listen, and a tray host that starts after the program or comes back.
#include "tests/app/ProgramFixture.h"

#include "interface/SiteAddresses.h"
#include "tests/support/FakeBrowser.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SimulatedPhone.h"

#include <filesystem>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using brovanelle::test::ClientWindow;
using brovanelle::test::closeTo;
using brovanelle::test::dot;
using brovanelle::test::ellipsis;
using brovanelle::test::eventually;
using brovanelle::test::iconCentre;
using brovanelle::test::ProgramUser;
using brovanelle::test::readText;
using brovanelle::test::RunningProgram;
using brovanelle::test::settingsOf;
using brovanelle::test::trayMenuRows;

class ProgramTrayTest : public brovanelle::test::ProgramTest
{
};

// A phone paired with the user's computer: its key is in the user's pairing store.
struct PairedPhone
{
    explicit PairedPhone(const std::string& name) : phone(name) {}
    brovanelle::test::SimulatedPhone phone;
};

// The user's update cache, fresh, as a check that learnt of `version` today left it.
void knowUpdate(const ProgramUser& user, const std::string& version)
{
    brovanelle::test::writeText(user.dataFolder() + "/update-check.json",
                                "{\"checked\": " + std::to_string(juce::Time::currentTimeMillis()) +
                                    ", \"version\": \"" + version +
                                    "\", \"url\": \"https://tarnwick.com/Brovanelle/download#linux\"}");
}

TEST_F(ProgramTrayTest, EveryItemOfTheTrayMenuActs)
{
    startTrayHost();
    brovanelle::test::FakeBrowser browser;
    ProgramUser user;
    knowUpdate(user, "0.2.0");
    // Started by its name from the PATH in another folder, as from a shell: the login entry must still
    // name the program's own file.
    const auto program = std::filesystem::path(RunningProgram::programPath());
    auto running = start(user, {program.filename().string(), user.folder(), program.parent_path().string()});
    const auto rows = trayMenuRows("Not sharing", false, "0.2.0");

    EXPECT_TRUE(chooseFromMenu(*running, rows, "Get the iPhone App", "program-tray-menu-with-update"));
    EXPECT_EQ(browser.waitForCall(), "1\n" + std::string(phoneAppStoreUrl) + "\n");
    EXPECT_TRUE(chooseFromMenu(*running, rows, "Brovanelle Support"));
    EXPECT_EQ(browser.waitForCall(), "1\n" + std::string(supportPageUrl) + "\n");
    EXPECT_TRUE(chooseFromMenu(*running, rows, "Download Update (0.2.0)" + ellipsis));
    EXPECT_EQ(browser.waitForCall(), "1\nhttps://tarnwick.com/Brovanelle/download#linux\n")
        << running->output();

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
        iconCentre(*running), 1, [&] { return running->mainWindowViewable(); }, 10s))
        << "a left click shows the window";

    // Pair Phone… shows the window and starts sharing for the pairing: the icon turns orange.
    ASSERT_TRUE(closeMainWindow(*running));
    EXPECT_TRUE(chooseFromMenu(*running, rows, "Pair Phone" + ellipsis));
    EXPECT_TRUE(running->mainWindowShown(true));
    EXPECT_TRUE(eventually([&] { return closeTo(iconFill(*running), palette::accent); }, 10s, 10ms))
        << iconFill(*running).toString();
    brovanelle::test::saveImage(brovanelle::test::captureScreen(running->mainWindow()->geometry.screenArea),
                                "program-pairing");

    EXPECT_TRUE(chooseFromMenu(*running,
                               trayMenuRows("Sharing " + dot + " waiting for a phone", true, "0.2.0"),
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

// The panel of a session that starts the program at login may come up after it, and a panel may be
// restarted: the icon goes into the tray each time, with no change of state to prompt it.
TEST_F(ProgramTrayTest, TheIconGoesIntoATrayHostThatStartsLateOrComesBack)
{
    ProgramUser user;
    auto program = start(user); // no tray host yet
    ASSERT_TRUE(settled(user));
    EXPECT_FALSE(program->trayIcon().has_value());
    for (int host = 1; host <= 2; ++host)
    {
        startTrayHost();
        const auto docked = [&]
        {
            const auto icon = program->trayIcon();
            return icon && icon->geometry.viewable && icon->geometry.screenArea.getWidth() == 22;
        };
        EXPECT_TRUE(eventually(docked, 2s, 5ms)) << host << ": not in the tray within 2 s";
        ASSERT_TRUE(iconInTray(*program)) << host << ": " << program->output();
        // With a tray to come back from, closing only hides the window, and the icon brings it back.
        ASSERT_TRUE(closeMainWindow(*program));
        EXPECT_TRUE(program->running());
        EXPECT_TRUE(brovanelle::test::clickUntil(
            iconCentre(*program), 1, [&] { return program->mainWindowViewable(); }, 10s))
            << host << ": a left click shows the window";

        trayHost.reset();
        // Nothing of it is left on the screen but its window.
        EXPECT_TRUE(eventually(
            [&]
            {
                for (const auto& window : brovanelle::test::windowsOfProcess(program->pid()))
                    if (window.geometry.viewable && window.id != program->mainWindow()->id)
                        return false;
                return true;
            },
            10s, 10ms))
            << host;
    }
    EXPECT_EQ(endSession(*program), 0) << program->output();
}

TEST_F(ProgramTrayTest, QuitFromTheTrayMenu)
{
    startTrayHost();
    ProgramUser user;
    auto program = start(user);
    EXPECT_TRUE(chooseFromMenu(*program, trayMenuRows("Not sharing", false), "Quit Brovanelle",
                               "program-tray-menu-not-sharing"));
    EXPECT_EQ(program->waitForExit(10s), 0) << program->output();
    EXPECT_TRUE(settingsOf(user).containsKey("filterState"));
}

TEST_F(ProgramTrayTest, SessionEndWhileSharingTellsThePhonesAndSavesEverything)
{
    startTrayHost();
    ProgramUser user;
    std::vector<std::unique_ptr<PairedPhone>> phones;
    for (const char* name : {"First phone", "Second phone", "Third phone"})
        phones.push_back(std::make_unique<PairedPhone>(name));
    std::vector<brovanelle::test::SimulatedPhone*> toPair;
    for (auto& paired : phones)
        toPair.push_back(&paired->phone);
    std::string pairingError;
    ASSERT_TRUE(user.pairBeforehand(toPair, pairingError)) << pairingError;
    auto program = start(user);
    ASSERT_TRUE(settled(user)); // a move of the window later on stays where it was put

    EXPECT_TRUE(chooseFromMenu(*program, trayMenuRows("Not sharing", false), "Start Sharing"));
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
    const auto rows = trayMenuRows("Sharing " + dot + " 2 phones listening", true);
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
    // Hidden by a close sent after the move: the program has read the move by then.
    ASSERT_TRUE(closeMainWindow(*program));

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

} // namespace
