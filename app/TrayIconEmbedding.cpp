// JUCE's own X11 connection and entry points, so that these requests reach the X server in order
// with the ones JUCE makes for the same window.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/TrayIconEmbedding.h"

namespace
{
// How long a tray host may take to take the icon in: 50 checks, 100 ms apart.
constexpr int checkEveryMs = 100;
constexpr int checks = 50;
} // namespace

TrayIconEmbedding::TrayIconEmbedding(juce::SystemTrayIconComponent& trayIcon) : icon(trayIcon) {}

void TrayIconEmbedding::iconImageChanged()
{
    // JUCE's first paint of a new window writes its own size hints: it is done before ours.
    if (auto* peer = icon.getPeer())
        peer->performAnyPendingRepaintsNow();
    fitToHost();
    checksLeft = checks;
    startTimer(checkEveryMs);
}

void TrayIconEmbedding::timerCallback()
{
    if (isTakenIn())
        fitToHost();
    else if (--checksLeft > 0)
        return;
    stopTimer();
}

#if JUCE_LINUX || JUCE_BSD

bool TrayIconEmbedding::isTakenIn() const
{
    const auto window = reinterpret_cast<::Window>(icon.getWindowHandle());
    if (window == 0)
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    auto* x11 = juce::X11Symbols::getInstance();
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (display == nullptr || x11->xQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return false;
    if (children != nullptr)
        x11->xFree(children);
    return parent != 0 && parent != root;
}

void TrayIconEmbedding::fitToHost()
{
    const auto window = reinterpret_cast<::Window>(icon.getWindowHandle());
    if (window == 0 || icon.getWidth() <= 0 || icon.getHeight() <= 0)
        return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    auto* x11 = juce::X11Symbols::getInstance();
    if (display == nullptr)
        return;

    if (auto* hints = x11->xAllocSizeHints())
    {
        hints->flags = PMinSize | PBaseSize;
        hints->min_width = hints->base_width = icon.getWidth();
        hints->min_height = hints->base_height = icon.getHeight();
        x11->xSetWMNormalHints(display, window, hints);
        x11->xFree(hints);
    }

    // XEmbed protocol version 0, flags XEMBED_MAPPED: the host maps the icon once it has taken it in.
    const long embedInfo[2] = {0, 1};
    const Atom infoAtom = juce::XWindowSystemUtilities::Atoms::getCreating(display, "_XEMBED_INFO");
    x11->xChangeProperty(display, window, infoAtom, infoAtom, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*>(embedInfo), 2);
    x11->xFlush(display);
}

#else

bool TrayIconEmbedding::isTakenIn() const
{
    return false;
}

void TrayIconEmbedding::fitToHost() {}

#endif
