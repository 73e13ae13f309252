/*
 * Starts the built program as a child process in a home folder of its own and lets a test watch
 * and drive it from outside. ProgramUser prepares the folders and the environment; pairings have
 * to be stored before a run starts. RunningProgram spawns the child with that environment, then
 * learns about it through its process id: exit status by waitpid, ports from /proc, windows from
 * the X server. The free functions at the end work out where the tray menu's rows lie, using the
 * program's own look-and-feel, and click them with a real pointer.
 */
#include "tests/app/RunningProgram.h"

#include "engine/security/Crypto.h"
#include "engine/store/PairedDevice.h"
#include "engine/store/PairingStore.h"
#include "interface/BrovanelleLook.h"
#include "interface/Palette.h"
#include "tests/support/Eventually.h"
#include "tests/support/SimulatedPhone.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brovanelle::test
{

using namespace std::chrono_literals;

namespace
{
// What the program is given of the test's own environment: everything but the user's folders and the
// desktop's buses, which each user has of its own.
bool isUsersOwn(const std::string& entry)
{
    // The '=' belongs to each name, so that only the whole name matches: "HOME=/x" does,
    // "HOMEPAGE=x" does not. rfind from position 0 tests the start of the entry alone.
    for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "XDG_DATA_HOME=",
                             "XDG_CACHE_HOME=", "DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS="})
        if (entry.rfind(name, 0) == 0)
            return true;
    return false;
}
} // namespace

ProgramUser::ProgramUser()
{
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(runtimeFolder());
    chmod(runtimeFolder().c_str(), 0700);
    setEnvironment("HOME", home());
    setEnvironment("XDG_RUNTIME_DIR", runtimeFolder());
    // Nothing here creates these sockets. The addresses are still set, since a D-Bus library
    // without them looks in its default places and could reach the real desktop's buses.
    setEnvironment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder() + "/no-session-bus");
    setEnvironment("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder() + "/no-system-bus");
    // A fresh answer of the update check, so that the program asks no server outside the computer; as
    // the program's own folders, private.
    for (const std::string& folder : {home() + "/.config", dataFolder()})
        mkdir(folder.c_str(), 0700);
    // Needs the folders made just above, parent first because mkdir makes a single level. The time
    // is that of construction, in milliseconds.
    writeText(dataFolder() + "/update-check.json",
              "{\"checked\": " + std::to_string(juce::Time::currentTimeMillis()) +
                  ", \"version\": \"\", \"url\": \"\"}");
    // The test's sound server stands in for the user's; it lets in whoever holds its cookie, which lies
    // in the test's own home.
    if (const char* testHome = std::getenv("HOME"))
        if (const std::string cookie = std::string(testHome) + "/.config/pulse/cookie";
            std::filesystem::exists(cookie))
            setEnvironment("PULSE_COOKIE", cookie);
}

// Keeps one entry per name: a second value replaces the first in its place.
void ProgramUser::setEnvironment(const std::string& name, const std::string& value)
{
    for (auto& entry : entries)
        if (entry.first == name)
        {
            entry.second = value;
            return;
        }
    entries.emplace_back(name, value);
}

std::vector<std::string> ProgramUser::environment() const
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!isUsersOwn(*entry))
            result.emplace_back(*entry);
    // A name that isUsersOwn drops reaches the program only from here, so XDG_DATA_HOME, for
    // example, stays unset until a test sets it.
    for (const auto& [name, value] : entries)
        result.push_back(name + "=" + value);
    return result;
}

// The store runs inside the test's own process, so XDG_CONFIG_HOME is switched for the whole
// process meanwhile; no other thread should read or change the environment during this call.
bool ProgramUser::pairBeforehand(const std::vector<SimulatedPhone*>& phones, std::string& error) const
{
    const std::string config = home() + "/.config";
    const char* before = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the setenv below may invalidate the pointer getenv gave.
    const std::string kept = before != nullptr ? before : "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1); // the store's sealing key lies in the same folder
    bool paired = false;
    {
        // The inner block destroys the store while the user's folder is still set; only then is
        // the variable put back.
        PairingStore store(PairingStore::defaultPath());
        paired = store.ensureIdentity(&error);
        for (auto* phone : phones)
        {
            // The first failure ends the work, so `error` keeps its reason; the phones after it
            // get no id or key.
            if (!paired)
                break;
            randomBytes(phone->deviceId.data(), phone->deviceId.size());
            randomBytes(phone->key.data(), phone->key.size());
            phone->hasKey = true;
            PairedDevice device;
            device.id = phone->deviceId;
            device.key = phone->key;
            device.name = phone->name;
            device.pairedAt = 1700000000;
            paired = store.addDevice(device, &error);
        }
    }
    // Unset and empty are different states, so a variable that was not there is removed again
    // rather than set to "".
    if (before != nullptr)
        setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    return paired;
}

std::string RunningProgram::programPath()
{
    return BROVANELLE_PROGRAM;
}

RunningProgram::RunningProgram(const ProgramUser& user, const Launch& launch)
{
    // Counts over all users in this test process: the first run writes output-1.txt, the next
    // output-2.txt, so a restart for the same user does not truncate the earlier output.
    static int runs = 0;
    outputPath = user.folder() + "/output-" + std::to_string(++runs) + ".txt";
    std::vector<std::string> environment = user.environment();
    if (!launch.pathFolder.empty())
        for (auto& entry : environment)
            if (entry.rfind("PATH=", 0) == 0)
                entry = "PATH=" + launch.pathFolder + ":" + entry.substr(5);
    // These pointers lead into the strings of `environment`, which must therefore be neither
    // changed nor destroyed until the spawn is done. That is why PATH is edited first.
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // A bare name is what a shell finds on the PATH: argv[0] holds the name alone.
    std::string argument0 = launch.name.empty() ? programPath() : launch.name;
    // posix_spawn does not search the PATH, so the folder is joined here: the name "prog" with the
    // folder "/x" runs "/x/prog" while argv[0] stays "prog".
    const std::string executable = argument0.find('/') == std::string::npos && !launch.pathFolder.empty()
                                       ? launch.pathFolder + "/" + argument0
                                       : argument0;
    char* argv[] = {argument0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added. Standard error duplicates the output already
    // opened, so both share one file position and do not write over each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (!launch.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, launch.workingFolder.c_str());
    pid_t spawned = -1;
    // On failure posix_spawn returns an error number and `child` stays -1, which is what started()
    // tests.
    if (posix_spawn(&spawned, executable.c_str(), &actions, nullptr, argv, envp.data()) == 0)
        child = spawned;
    posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram()
{
    // A stored exit code means the child has been reaped and its id may belong to another process
    // by now, so nothing is killed then.
    if (child > 0 && !exitCode)
    {
        kill(child, SIGKILL);
        int status = 0;
        // Reaps the killed child so that no zombie remains; a wait interrupted by a signal is
        // taken up again.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
}

bool RunningProgram::signal(int number) const
{
    // The check of `child` matters: kill with -1 would signal every process the user may signal.
    return child > 0 && kill(child, number) == 0;
}

std::optional<int> RunningProgram::waitForExit(std::chrono::milliseconds timeout)
{
    // A child can be reaped only once, so the first result is kept and given to later calls.
    if (exitCode || child <= 0)
        return exitCode;
    eventually(
        [&]
        {
            int status = 0;
            const pid_t ended = waitpid(child, &status, WNOHANG);
            // With WNOHANG waitpid returns 0 while the child runs. An exit with 3 gives 3; an end
            // by SIGKILL, signal 9, gives 137.
            if (ended == child)
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode.has_value();
        },
        timeout, 2ms);
    return exitCode;
}

bool RunningProgram::running()
{
    return !waitForExit(0ms).has_value();
}

std::string RunningProgram::output() const
{
    return readText(outputPath);
}

std::vector<int> RunningProgram::listeningPorts() const
{
    // The sockets the process holds, by inode, then those of them that listen in the network's tables.
    std::set<std::string> inodes;
    std::error_code failed;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", failed))
    {
        // A descriptor closed since the listing yields an empty target, which the next test passes
        // over.
        const std::string target = std::filesystem::read_symlink(entry.path(), failed).string();
        // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position
        // 8: "12345".
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<int> ports;
    for (const char* table : {"tcp", "tcp6"})
    {
        // This table covers the process's whole network namespace, not its own sockets alone,
        // hence the match by inode below.
        std::istringstream lines(readText("/proc/" + std::to_string(child) + "/net/" + table));
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const auto colon = local.rfind(':');
            // State 0A is LISTEN. The port is hexadecimal after the last colon: "0100007F:1F90"
            // gives 8080. A port listening in both tables is listed twice.
            if (state == "0A" && inodes.count(inode) != 0 && colon != std::string::npos)
                ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
        }
    }
    return ports;
}

std::optional<ClientWindow> RunningProgram::mainWindow() const
{
    // Visibility is not tested, so that a hidden main window is found too; mainWindowViewable
    // makes that distinction.
    for (const auto& window : windowsOfProcess(child))
        if (!window.geometry.embedded && window.name == "Brovanelle" &&
            window.geometry.screenArea.getWidth() >= 300)
            return window;
    return std::nullopt;
}

std::optional<ClientWindow> RunningProgram::trayIcon() const
{
    for (const auto& window : windowsOfProcess(child))
        if (window.geometry.embedded)
            return window;
    return std::nullopt;
}

std::optional<ClientWindow> RunningProgram::otherWindow(const std::string& name) const
{
    const auto main = mainWindow();
    // The main window is excluded by id, not by name, so another window with the same title can
    // still be found.
    for (const auto& window : windowsOfProcess(child))
        if (!window.geometry.embedded && window.geometry.viewable && (!main || window.id != main->id) &&
            (name.empty() || window.name == name) && window.geometry.screenArea.getHeight() > 30)
            return window;
    return std::nullopt;
}

bool RunningProgram::mainWindowViewable() const
{
    const auto window = mainWindow();
    return window && window->geometry.viewable;
}

bool RunningProgram::mainWindowShown(bool shown) const
{
    return eventually([&] { return mainWindowViewable() == shown; }, 10s, 5ms);
}

namespace
{
int rowHeight(const std::string& row)
{
    static BrovanelleLook look;
    int width = 0;
    int height = 0;
    // Asks the look for the size as a menu would, with no standard height (0); the width is not
    // used.
    look.getIdealPopupMenuItemSize(juce::String::fromUTF8(row.c_str()), row == "---", 0, width, height);
    return height;
}
} // namespace

int menuHeight(const std::vector<std::string>& rows)
{
    static BrovanelleLook look;
    int height = 2 * look.getPopupMenuBorderSize();
    for (const auto& row : rows)
        height += rowHeight(row);
    return height;
}

// Adds up the heights above the row. With a border of 8 and rows of 24 and 10, the second row's
// middle is 8 + 24 + 5 = 37. Of equal rows, such as "---", the first counts; an absent row gives
// -1.
int rowMiddle(const std::vector<std::string>& rows, const std::string& wanted)
{
    static BrovanelleLook look;
    int top = look.getPopupMenuBorderSize();
    for (const auto& row : rows)
    {
        if (row == wanted)
            return top + rowHeight(row) / 2;
        top += rowHeight(row);
    }
    return -1;
}

std::vector<std::string> trayMenuRows(const std::string& status, bool sharing, const std::string& update)
{
    // Order and wording have to match the program's menu, since rowMiddle turns them into click
    // positions.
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

juce::Point<int> iconCentre(const RunningProgram& program)
{
    const auto icon = program.trayIcon();
    return icon ? icon->geometry.screenArea.getCentre() : juce::Point<int>();
}

std::optional<ClientWindow> openTrayMenu(const RunningProgram& program)
{
    // A second right click while a slow menu opens would close it again: the next try waits long.
    std::optional<ClientWindow> menu;
    // Button 3 is the right one. The condition stores what it finds, so the last lookup is the
    // result: empty if no menu came.
    clickUntil(
        iconCentre(program), 3, [&] { return (menu = program.otherWindow("menu")).has_value(); }, 20s, 4s);
    return menu;
}

bool chooseMenuRow(const RunningProgram& program, const ClientWindow& menu,
                   const std::vector<std::string>& rows, const std::string& row)
{
    const int middle = rowMiddle(rows, row);
    if (middle < 0)
        return false;
    const auto area = menu.geometry.screenArea;
    const juce::Point<int> target(area.getX() + area.getWidth() / 2, area.getY() + middle);
    // Reads one pixel from the screen, 4 in from the menu's left edge and 6 above the row's
    // middle, and compares it with the highlight's colour.
    const auto highlighted = [&] {
        return closeTo(captureScreen({area.getX() + 4, target.y - 6, 1, 1}).getPixelAt(0, 0),
                       palette::accent);
    };
    // Waiting for the highlight proves that the menu follows the pointer and that the computed
    // position lies on a live row before anything is clicked.
    if (!pointAt(target) || !eventually(highlighted, 10s, 10ms))
        return false;
    // JUCE's menu takes no click in the first quarter second after it opens; clicked again until it goes,
    // the item acts once.
    return clickUntil(
        target, 1, [&] { return !program.otherWindow("menu").has_value(); }, 10s);
}

} // namespace brovanelle::test
