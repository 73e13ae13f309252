#pragma once

// The built standalone program run as a desktop user runs it: in a home and a runtime folder of the
// user's own, on the test's X display, with its windows found by the process they belong to.

#include "tests/app/DesktopSession.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brovanelle::test
{

class SimulatedPhone;

// A user of the computer: a home folder and a private runtime folder. Without further entries the
// program finds no session bus and no system bus, and an update check of today that knew of nothing
// newer (so the program asks no server outside the computer).
class ProgramUser
{
public:
    ProgramUser();

    std::string home() const { return (root.path() / "home").string(); }
    std::string runtimeFolder() const { return (root.path() / "runtime").string(); }
    std::string dataFolder() const { return home() + "/.config/Brovanelle"; }
    std::string settingsPath() const { return dataFolder() + "/Brovanelle.settings"; }
    std::string autostartEntry() const { return home() + "/.config/autostart/brovanelle.desktop"; }
    std::string folder() const { return root.path().string(); }

    // An entry "NAME=value" of the program's environment, over the test's own.
    void setEnvironment(const std::string& name, const std::string& value);
    std::vector<std::string> environment() const;

    // Pairs the phones in the user's pairing store as the program would have, before it runs: each
    // gets a new id and key. False, with the store's reason in `error`, when the store refused.
    bool pairBeforehand(const std::vector<SimulatedPhone*>& phones, std::string& error) const;

private:
    TempDir root;
    std::vector<std::pair<std::string, std::string>> entries;
};

struct Launch
{
    // The name the program is started by, found on the PATH when it holds no '/'; the program's full
    // path when empty.
    std::string name;
    std::string workingFolder; // the test's own when empty
    std::string pathFolder;    // put first on the PATH when not empty
};

// One run of the program, its standard output and error in a file of the user's. Ended with SIGKILL
// if it still runs when this goes.
class RunningProgram
{
public:
    RunningProgram(const ProgramUser& user, const Launch& launch = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    static std::string programPath();

    bool started() const { return child > 0; }
    pid_t pid() const { return child; }
    bool signal(int number) const;
    // The exit code once it has ended within the timeout (128 + the signal's number when a signal
    // ended it); none while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool running();
    std::string output() const;
    // The TCP ports it listens on.
    std::vector<int> listeningPorts() const;

    // Its main window (shown or not), its icon in a tray host, and a window it shows besides them
    // (the tray's menu, a dialog), as the X server has them now.
    std::optional<ClientWindow> mainWindow() const;
    std::optional<ClientWindow> trayIcon() const;
    std::optional<ClientWindow> otherWindow(const std::string& name = {}) const;

    // Waits for the main window to be shown (true) or hidden (false: unmapped, or no window at all, as
    // the program takes its hidden window off the desktop); at most 10 s.
    bool mainWindowShown(bool shown) const;
    // Whether its main window is shown now: false also while it has none.
    bool mainWindowViewable() const;

private:
    pid_t child = -1;
    std::optional<int> exitCode;
    std::string outputPath;
};

// The menu's rows as it lays them out (text, or "---" for a separator): its height, and where the
// middle of a row lies below its top edge.
int menuHeight(const std::vector<std::string>& rows);
int rowMiddle(const std::vector<std::string>& rows, const std::string& row);

inline const std::string ellipsis = "\xE2\x80\xA6";
inline const std::string dot = "\xC2\xB7";

// The tray menu's rows in a state of the program: its status line, whether it shares, and the version
// of an update it knows of (none when empty).
std::vector<std::string> trayMenuRows(const std::string& status, bool sharing,
                                      const std::string& update = {});

// The middle of the program's icon in the tray; (0, 0) while it has none.
juce::Point<int> iconCentre(const RunningProgram& program);

// Right-clicks the icon until its menu shows, for at most 20 s.
std::optional<ClientWindow> openTrayMenu(const RunningProgram& program);

// Points at a row of the open menu until it is highlighted, then clicks it; true once the menu has gone.
bool chooseMenuRow(const RunningProgram& program, const ClientWindow& menu,
                   const std::vector<std::string>& rows, const std::string& row);

} // namespace brovanelle::test
