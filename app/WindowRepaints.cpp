// JUCE's X11 entry points, loaded by JUCE.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/WindowRepaints.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <algorithm>

#if JUCE_LINUX || JUCE_BSD

namespace
{
// The refresh rate that JUCE reads as none: it stops the window's timer.
constexpr double noRefresh = -1.0;
constexpr int restingPaceMs = 250;
// An icon pass ends at the next tick, soon: every other window reads the rates of its own then.
constexpr int iconPassMs = 10;
constexpr double quietForMs = 2000.0;
constexpr double iconPassEveryMs = 1000.0;

WindowRepaints* instance = nullptr; // message thread only

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

bool isTrayIcon(juce::ComponentPeer& peer)
{
    return dynamic_cast<juce::SystemTrayIconComponent*>(&peer.getComponent()) != nullptr;
}

bool onlyTrayIcons()
{
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer(i); peer != nullptr && !isTrayIcon(*peer))
            return false;
    return true;
}

// JUCE's own list, which it only reads through this reference; it makes the list anew (with the
// displays' own rates) when the displays change.
juce::Array<juce::Displays::Display>& displayList()
{
    return const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays()).displays;
}

bool ratesShown()
{
    auto& displays = displayList();
    return std::any_of(displays.begin(), displays.end(),
                       [](const auto& display) { return display.verticalFrequencyHz != noRefresh; });
}

// Has JUCE read the window's geometry again, and with it the display's rate: JUCE does so for every
// ConfigureNotify, whatever the event says.
void rereadWindow(juce::ComponentPeer& peer)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    const auto window = reinterpret_cast<::Window>(peer.getNativeHandle());
    if (display == nullptr || window == 0)
        return;
    XEvent event = {};
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.display = display;
    event.xconfigure.event = window;
    event.xconfigure.window = window;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* x11 = juce::X11Symbols::getInstance();
    x11->xSendEvent(display, window, False, StructureNotifyMask, &event);
    x11->xFlush(display);
}

void rereadWindows(bool icons)
{
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer(i); peer != nullptr && isTrayIcon(*peer) == icons)
            rereadWindow(*peer);
}

// As JUCE's timer does: an image still on its way to the server is waited for.
void paint(juce::ComponentPeer& peer)
{
    auto* windows = juce::XWindowSystem::getInstance();
    const auto window = reinterpret_cast<::Window>(peer.getNativeHandle());
    windows->processPendingPaintsForWindow(window);
    if (windows->getNumPaintsPendingForWindow(window) == 0)
        peer.performAnyPendingRepaintsNow();
}
// JUCE's Desktop asks the server where the pointer is ten times a second for as long as any global
// mouse listener exists (the editor's name field has one for its whole life), and fifty times a second
// from the moment the pointer moves anywhere on the screen until that set of listeners changes: a
// change of the set brings it back to ten.
void slowThePointerChecks()
{
    juce::MouseListener passing;
    auto& desktop = juce::Desktop::getInstance();
    desktop.addGlobalMouseListener(&passing);
    desktop.removeGlobalMouseListener(&passing);
}
} // namespace

WindowRepaints::WindowRepaints()
{
    instance = this;
    busyUntilMs = nowMs() + quietForMs;
    pace();
}

WindowRepaints::~WindowRepaints()
{
    stopTimer();
    instance = nullptr;
    showRates();
}

void WindowRepaints::windowMayOpen()
{
    if (instance == nullptr)
        return;
    instance->busyUntilMs = nowMs() + quietForMs;
    instance->showRates();
    instance->pace();
}

void WindowRepaints::paintNow(juce::Component& component)
{
    if (auto* peer = component.getPeer())
        paint(*peer);
}

void WindowRepaints::hideRates()
{
    auto& displays = displayList();
    if (!ratesHidden || ratesShown())
    {
        displayRates.clear();
        for (auto& display : displays)
        {
            displayRates.push_back(display.verticalFrequencyHz);
            display.verticalFrequencyHz = noRefresh;
        }
    }
    ratesHidden = true;
    rereadWindows(true);
}

void WindowRepaints::showRates()
{
    iconPass = false;
    if (!ratesHidden)
        return;
    ratesHidden = false;
    auto& displays = displayList();
    for (int i = 0; i < displays.size() && i < static_cast<int>(displayRates.size()); ++i)
        if (displays.getReference(i).verticalFrequencyHz == noRefresh)
            displays.getReference(i).verticalFrequencyHz = displayRates[static_cast<std::size_t>(i)];
    // One that read "none" in between (made meanwhile, or told of a change) has no timer until then.
    rereadWindows(false);
}

void WindowRepaints::pace()
{
    const int interval = iconPass ? iconPassMs : restingPaceMs;
    if (getTimerInterval() != interval)
        startTimer(interval);
}

void WindowRepaints::timerCallback()
{
    const auto now = nowMs();
    if (now >= busyUntilMs && onlyTrayIcons())
    {
        iconPass = false;
        if (!ratesHidden)
            slowThePointerChecks();
        // Also when JUCE has made its list of displays anew, with their own rates.
        if (!ratesHidden || ratesShown())
            hideRates();
    }
    else if (iconPass || (ratesHidden && !onlyTrayIcons()))
    {
        showRates(); // the icon pass is over, or a window came unannounced while all was quiet
    }
    else if (!ratesHidden && now - lastIconPassMs >= iconPassEveryMs)
    {
        // The icons may have read JUCE's rates since the last pass (a pointer, a click, the host).
        lastIconPassMs = now;
        hideRates();
        iconPass = true;
    }

    // Early for a window that has a timer of its own, which then finds nothing left to paint.
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer(i))
            paint(*peer);
    pace();
}

#else

WindowRepaints::WindowRepaints() = default;

WindowRepaints::~WindowRepaints() = default;

void WindowRepaints::windowMayOpen() {}

void WindowRepaints::paintNow(juce::Component&) {}

void WindowRepaints::timerCallback() {}

void WindowRepaints::hideRates() {}

void WindowRepaints::showRates() {}

void WindowRepaints::pace() {}

#endif
