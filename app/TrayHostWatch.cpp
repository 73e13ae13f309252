// JUCE's X11 entry points, loaded by JUCE.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/TrayHostWatch.h"

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX || JUCE_BSD

namespace
{
::Display* displayOf(void* connection)
{
    return static_cast<::Display*>(connection);
}
} // namespace

TrayHostWatch::TrayHostWatch(std::function<void(bool)> onChange) : onHostChanged(std::move(onChange))
{
    // JUCE has loaded libX11 once it has its own connection; without a display there is no tray.
    if (juce::XWindowSystem::getInstance()->getDisplay() == nullptr)
        return;
    auto* x11 = juce::X11Symbols::getInstance();
    auto* display = x11->xOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    connection = display;
    const int screen = x11->xDefaultScreen(display);
    root = x11->xRootWindow(display, screen);
    const juce::String name = "_NET_SYSTEM_TRAY_S" + juce::String(screen);
    selection = x11->xInternAtom(display, name.toRawUTF8(), False);
    managerAtom = x11->xInternAtom(display, "MANAGER", False);
    // MANAGER is sent to the root window for the clients that follow its structure.
    x11->xSelectInput(display, root, StructureNotifyMask);
    followOwner();
    announcedOwner = owner;
    juce::LinuxEventLoop::registerFdCallback(x11->xConnectionNumber(display), [this](int) { takeEvents(); });
}

TrayHostWatch::~TrayHostWatch()
{
    if (connection == nullptr)
        return;
    auto* x11 = juce::X11Symbols::getInstance();
    juce::LinuxEventLoop::unregisterFdCallback(x11->xConnectionNumber(displayOf(connection)));
    x11->xCloseDisplay(displayOf(connection));
}

bool TrayHostWatch::hostRuns()
{
    if (connection == nullptr)
        return false;
    takeEvents();
    return owner != 0;
}

void TrayHostWatch::followOwner()
{
    auto* x11 = juce::X11Symbols::getInstance();
    auto* display = displayOf(connection);
    // Held so that the owner cannot go between the question and the request to hear of its end, as
    // hosts are told to find their clients.
    x11->xGrabServer(display);
    owner = x11->xGetSelectionOwner(display, selection);
    if (owner != 0)
        x11->xSelectInput(display, owner, StructureNotifyMask);
    x11->xUngrabServer(display);
    x11->xFlush(display);
}

void TrayHostWatch::takeEvents()
{
    auto* x11 = juce::X11Symbols::getInstance();
    auto* display = displayOf(connection);
    // XPending reads what the socket holds without waiting; the round trip of followOwner may leave
    // more events in the queue, where no wake-up of the socket would find them: they are taken too.
    for (;;)
    {
        bool ask = false;
        while (x11->xPending(display) > 0)
        {
            XEvent event = {};
            x11->xNextEvent(display, &event);
            if (event.type == ClientMessage && event.xclient.window == root &&
                event.xclient.message_type == managerAtom &&
                static_cast<unsigned long>(event.xclient.data.l[1]) == selection)
                ask = true;
            else if (event.type == DestroyNotify && owner != 0 && event.xdestroywindow.window == owner)
                ask = true;
        }
        if (!ask)
            break;
        followOwner();
    }
    if (owner == announcedOwner)
        return;
    announcedOwner = owner;
    if (onHostChanged)
        onHostChanged(owner != 0);
}

#else

TrayHostWatch::TrayHostWatch(std::function<void(bool)> onChange) : onHostChanged(std::move(onChange)) {}

TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::hostRuns()
{
    return true; // the system's own tray
}

void TrayHostWatch::followOwner() {}

void TrayHostWatch::takeEvents() {}

#endif
