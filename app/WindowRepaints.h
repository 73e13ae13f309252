#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <vector>

// Keeps JUCE 7's repaint timer off the tray icon. On X11 JUCE gives every window it has on the desktop a
// timer at the display's refresh rate (a hundred a second when the display names none), the only thing
// that paints what the window has to repaint, for as long as the window exists: the icon's alone would
// wake the program a hundred times a second all day, and shown beside the main window it doubles the
// main window's cost. JUCE reads the rate when it makes a window and whenever it hears from the server
// about one (for an icon also when the pointer comes onto it or a click ends), and takes a rate below
// zero for none. So the icon's window is made to read "none", and this paints what the icon has to
// repaint itself, four times a second:
//   - while the icon is the program's only window and nothing has happened for two seconds, JUCE is
//     told the displays have no rate at all;
//   - otherwise every other window keeps JUCE's own timer: the rates are JUCE's, and once a second they
//     are "none" for one pass of this, in which only the icon is made to read them; every other window
//     reads them again afterwards. The moment another window may open (the pointer comes onto the icon,
//     the main window is shown), JUCE has its rates back at once.
// Does nothing on other systems.
//
// One per program, made before its first window and deleted after its last; message thread only.
class WindowRepaints final : private juce::Timer
{
public:
    WindowRepaints();
    ~WindowRepaints() override;
    WindowRepaints(const WindowRepaints&) = delete;
    WindowRepaints& operator=(const WindowRepaints&) = delete;

    // A window may open now: JUCE's rates for it. Does nothing while the program has no instance.
    static void windowMayOpen();
    // Paints what the component's window has to repaint now, timer or no timer.
    static void paintNow(juce::Component& component);

private:
    void timerCallback() override;
    // "None" for JUCE, and the icons read it.
    void hideRates();
    // JUCE's rates again, and every other window reads them.
    void showRates();
    void pace();

    bool ratesHidden = false;
    bool iconPass = false; // the rates are hidden for one pass, only for the icons to read
    double busyUntilMs = 0.0;
    double lastIconPassMs = 0.0;
    // The displays' own refresh rates while JUCE is told they have none.
    std::vector<std::optional<double>> displayRates;
};
