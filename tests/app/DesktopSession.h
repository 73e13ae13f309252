#pragma once

// The test's X display as a desktop user meets it: a tray host, the windows of a process, what the
// screen shows, and the pointer.

#include "tests/support/BackgroundProgram.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brovanelle::test
{

// True when the test has an X display (DISPLAY is set).
bool haveDisplay();

// Whether two colours of the screen are the same within what its capture may differ by: less than 24
// in the three channels together.
bool closeTo(juce::Colour a, juce::Colour b);

// True when a tray host owns the display's system tray. Asked on a connection of its own, so that
// it may be asked before JUCE opens its display: JUCE reads which window-manager atoms exist when it
// does, and a tray host that starts later interns some of the rest, which JUCE 7 then misuses when it
// makes the next window.
bool trayHostRuns();

// Makes the names (atoms) that a desktop's window manager has made before any program starts, such as
// WM_DELETE_WINDOW: Xvfb runs none, and JUCE takes the window-manager protocols a display lacks at its
// start for absent, after which it ignores a request to close its window.
bool makeWindowManagerAtoms();

// Debian's trayer, an XEmbed tray host, on the test's display while this lives; it gives each icon the
// width the icon asks for and the height of its bar (24 at its default size).
class TrayHost
{
public:
    TrayHost();
    // True once trayer owns the tray (waited for at most 10 s).
    bool running() const { return up; }

private:
    BackgroundProgram trayer;
    bool up = false;
};

// A window as the X server has it now: its area on the screen, whether another client's window holds
// it (a tray host's, for an icon) and whether it is shown.
struct WindowGeometry
{
    juce::Rectangle<int> screenArea;
    bool embedded = false;
    bool viewable = false;
};
WindowGeometry geometryOf(void* windowHandle);
std::string describe(const WindowGeometry& geometry);

// A window of another process (or of this one) as the X server has it.
struct ClientWindow
{
    unsigned long id = 0;
    std::string name;
    WindowGeometry geometry;
};

// Every window, at any depth, whose _NET_WM_PID is that process, in the server's stacking order.
std::vector<ClientWindow> windowsOfProcess(int pid);

// Asks the window's client to close it, as a window manager's close button does (WM_DELETE_WINDOW).
bool requestClose(unsigned long window);

// Moves a window's top left corner there, as a window manager would when the user drags it.
bool moveWindow(unsigned long window, juce::Point<int> topLeft);

// What the screen shows in that area now (every window drawn, as the X server holds it).
juce::Image captureScreen(juce::Rectangle<int> area);

// Moves the pointer there through the X server's test extension, then presses and releases the button
// (1 left, 3 right) unless it is 0.
bool pointAt(juce::Point<int> screenPosition, int button = 0);

// Clicks there until `done` holds (true) or the timeout has passed (false), running the message loop
// in between and clicking again when `done` has not come `retryAfter` after a click. A tray host's
// focus handling right after one click may swallow a press that follows it within a few tens of
// milliseconds, which no user's hand is quick enough to meet.
bool clickUntil(juce::Point<int> screenPosition, int button, const std::function<bool()>& done,
                std::chrono::milliseconds timeout,
                std::chrono::milliseconds retryAfter = std::chrono::seconds(1));

} // namespace brovanelle::test
