// JUCE's X11 entry points, loaded by JUCE.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/TrayIconEmbedding.h"

namespace
{
// One round trip to the X server each time, quick enough that a host's resize is mended before anyone
// notices; for two seconds after each change, which covers a resize of JUCE's that it takes in late.
constexpr int watchEveryMs = 200;
constexpr int checksAfterAChange = 10;
} // namespace

void TrayIconEmbedding::iconImageChanged()
{
    // JUCE's first paint of a new window writes its own size hints: it is done before ours.
    if (auto* peer = icon.getPeer())
        peer->performAnyPendingRepaintsNow();
    fitToHost();
    watchWindow();
    watchForAWhile();
}

void TrayIconEmbedding::watchForAWhile()
{
    checksLeft = checksAfterAChange;
    startTimer(watchEveryMs);
}

void TrayIconEmbedding::timerCallback()
{
    if (--checksLeft <= 0)
        stopTimer();
    // Empty while no host has taken the window in (yet).
    if (const auto size = embeddedSize(); !size.isEmpty())
    {
        if (size.getWidth() != width)
            fitToHost();
        else if (size.getWidth() != icon.getWidth() || size.getHeight() != icon.getHeight())
            rereadSize();
    }
    // The round trips may have read events of the window into Xlib's queue, where no wake-up of the
    // socket would find them.
    takeEvents();
}

#if JUCE_LINUX || JUCE_BSD

namespace
{
::Display* displayOf(void* connection)
{
    return static_cast<::Display*>(connection);
}
} // namespace

TrayIconEmbedding::TrayIconEmbedding(juce::SystemTrayIconComponent& trayIcon, int iconWidth, int iconHeight)
    : icon(trayIcon), width(iconWidth), height(iconHeight)
{
    // JUCE has loaded libX11 and opened its own connection when it made the icon's window.
    auto* x11 = juce::X11Symbols::getInstance();
    if (juce::XWindowSystem::getInstance()->getDisplay() != nullptr)
        connection = x11->xOpenDisplay(nullptr);
    if (connection != nullptr)
        juce::LinuxEventLoop::registerFdCallback(x11->xConnectionNumber(displayOf(connection)),
                                                 [this](int) { takeEvents(); });
}

TrayIconEmbedding::~TrayIconEmbedding()
{
    if (connection == nullptr)
        return;
    auto* x11 = juce::X11Symbols::getInstance();
    juce::LinuxEventLoop::unregisterFdCallback(x11->xConnectionNumber(displayOf(connection)));
    x11->xCloseDisplay(displayOf(connection));
}

void TrayIconEmbedding::watchWindow()
{
    const auto window = reinterpret_cast<::Window>(icon.getWindowHandle());
    auto* display = displayOf(connection);
    if (display == nullptr || window == 0 || window == watchedWindow)
        return;
    watchedWindow = window;
    auto* x11 = juce::X11Symbols::getInstance();
    x11->xSelectInput(display, window, StructureNotifyMask);
    x11->xFlush(display);
}

void TrayIconEmbedding::takeEvents()
{
    auto* x11 = juce::X11Symbols::getInstance();
    auto* display = displayOf(connection);
    // XPending reads what the socket holds without waiting; round trips of the checks may have left
    // more events in the queue, which the next wake-up takes.
    bool changed = false;
    while (x11->xPending(display) > 0)
    {
        XEvent event = {};
        x11->xNextEvent(display, &event);
        changed = changed || event.xany.window == watchedWindow;
    }
    if (changed)
        watchForAWhile();
}

bool TrayIconEmbedding::paintsLaterImages()
{
    return true;
}

juce::Rectangle<int> TrayIconEmbedding::embeddedSize() const
{
    const auto window = reinterpret_cast<::Window>(icon.getWindowHandle());
    auto* display = displayOf(connection);
    if (window == 0 || display == nullptr)
        return {};
    auto* x11 = juce::X11Symbols::getInstance();
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (x11->xQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return {};
    if (children != nullptr)
        x11->xFree(children);
    XWindowAttributes attributes = {};
    if (parent == 0 || parent == root || x11->xGetWindowAttributes(display, window, &attributes) == 0)
        return {};
    return {attributes.width, attributes.height};
}

void TrayIconEmbedding::fitToHost()
{
    const auto window = reinterpret_cast<::Window>(icon.getWindowHandle());
    auto* display = displayOf(connection);
    if (window == 0 || display == nullptr || width <= 0 || height <= 0)
        return;
    auto* x11 = juce::X11Symbols::getInstance();
    {
        // What JUCE has asked of the window so far reaches the server before what follows.
        juce::XWindowSystemUtilities::ScopedXLock lock;
        if (auto* own = juce::XWindowSystem::getInstance()->getDisplay())
            x11->xFlush(own);
    }

    if (auto* hints = x11->xAllocSizeHints())
    {
        hints->flags = PMinSize | PBaseSize;
        hints->min_width = hints->base_width = width;
        hints->min_height = hints->base_height = height;
        x11->xSetWMNormalHints(display, window, hints);
        x11->xFree(hints);
    }

    // XEmbed protocol version 0, flags XEMBED_MAPPED: the host maps the icon once it has taken it in.
    const long embedInfo[2] = {0, 1};
    const Atom infoAtom = x11->xInternAtom(display, "_XEMBED_INFO", False);
    x11->xChangeProperty(display, window, infoAtom, infoAtom, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*>(embedInfo), 2);
    x11->xFlush(display);
}

void TrayIconEmbedding::rereadSize()
{
    // JUCE reads a window's geometry from the server whenever a ConfigureNotify arrives, whatever the
    // event says: one sent to the window itself makes it catch up with the size the host gave it.
    const auto window = reinterpret_cast<::Window>(icon.getWindowHandle());
    auto* display = displayOf(connection);
    auto* x11 = juce::X11Symbols::getInstance();
    if (display == nullptr || window == 0)
        return;
    XEvent event = {};
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.display = display;
    event.xconfigure.event = window;
    event.xconfigure.window = window;
    x11->xSendEvent(display, window, False, StructureNotifyMask, &event);
    x11->xFlush(display);
}

#else

TrayIconEmbedding::TrayIconEmbedding(juce::SystemTrayIconComponent& trayIcon, int iconWidth, int iconHeight)
    : icon(trayIcon), width(iconWidth), height(iconHeight)
{
}

TrayIconEmbedding::~TrayIconEmbedding() = default;

bool TrayIconEmbedding::paintsLaterImages()
{
    return false;
}

juce::Rectangle<int> TrayIconEmbedding::embeddedSize() const
{
    return {};
}

void TrayIconEmbedding::watchWindow() {}

void TrayIconEmbedding::takeEvents() {}

void TrayIconEmbedding::fitToHost() {}

void TrayIconEmbedding::rereadSize() {}

#endif
