// JUCE's X11 entry points; nothing here includes GoogleTest, which the X11 macros (None, Bool, ...)
// would break. Every question goes over the tests' own connection: a round trip on JUCE's would read
// JUCE's pending events into Xlib's queue, where JUCE, which waits for its socket, would miss them.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "tests/app/TrayHost.h"

#include "tests/interface/InterfaceTestSupport.h"
#include "tests/support/RunCommand.h"

namespace brovanelle::test
{

using namespace std::chrono_literals;

namespace
{
::Display* ownConnection()
{
    // Opened at the first call and kept for the rest of the process. A failure is kept as well:
    // the null pointer is returned from then on, and callers check for it.
    static ::Display* const display = []() -> ::Display*
    {
        auto* x11 = juce::X11Symbols::getInstance();
        return x11->loadAllSymbols() ? x11->xOpenDisplay(nullptr) : nullptr;
    }();
    return display;
}
} // namespace

bool trayHostRuns()
{
    // Uses a short-lived connection, closed before returning, so the function can be polled
    // without piling connections up.
    auto* x11 = juce::X11Symbols::getInstance();
    if (!x11->loadAllSymbols()) // done by JUCE only when it opens its display
        return false;
    ::Display* display = x11->xOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    // By the system tray protocol, a tray host owns this selection for screen 0; no owner means
    // that no host runs.
    const Atom selection = x11->xInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    const bool owned = x11->xGetSelectionOwner(display, selection) != 0;
    x11->xCloseDisplay(display);
    return owned;
}

TrayHost::TrayHost() : trayer({"trayer"}, {})
{
    // A started process is not yet a tray: it takes a moment until trayer owns the selection, and
    // icons can dock only then.
    up = trayer.started() && runMessagesUntil(trayHostRuns, 10s);
}

WindowGeometry geometryOf(void* windowHandle)
{
    WindowGeometry geometry;
    const auto window = reinterpret_cast<::Window>(windowHandle);
    // A component without a native window has a null handle, and the default geometry is returned
    // for it.
    if (window == 0)
        return geometry;
    auto* display = ownConnection();
    auto* x11 = juce::X11Symbols::getInstance();
    if (display == nullptr)
        return geometry;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree allocates the list of children, which must be freed although just the root and
    // the parent are wanted.
    if (x11->xQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr)
        x11->xFree(children);
    // A tray host takes the icon into a window of its own, while a plain top-level window has the
    // root as parent. This holds where no window manager wraps windows in frames.
    geometry.embedded = parent != 0 && parent != root;
    XWindowAttributes attributes = {};
    if (x11->xGetWindowAttributes(display, window, &attributes) == 0)
        return geometry;
    int x = 0;
    int y = 0;
    ::Window child = 0;
    // The attributes give a position relative to the parent, so the window's origin is translated
    // to the root: at (2, 1) inside a parent at (100, 0) it becomes (102, 1).
    x11->xTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    geometry.screenArea = {x, y, attributes.width, attributes.height};
    // IsViewable needs the ancestors mapped too, so an icon in a hidden tray does not count as
    // shown.
    geometry.viewable = attributes.map_state == IsViewable;
    return geometry;
}

std::string describe(const WindowGeometry& geometry)
{
    return (geometry.embedded ? "in the tray at " : "not in the tray, at ") +
           geometry.screenArea.toString().toStdString() + (geometry.viewable ? ", shown" : ", not shown");
}

juce::Image captureScreen(juce::Rectangle<int> area)
{
    // At least 1 by 1 pixel, so the image is valid even for an empty area; it stays transparent
    // when nothing can be captured.
    juce::Image image(juce::Image::ARGB, std::max(area.getWidth(), 1), std::max(area.getHeight(), 1), true);
    auto* display = ownConnection();
    auto* x11 = juce::X11Symbols::getInstance();
    if (display == nullptr || area.isEmpty())
        return image;
    const ::Window root = x11->xRootWindow(display, x11->xDefaultScreen(display));
    // The area has to lie within the screen, or the X server answers with an error instead of an
    // image.
    XImage* shot =
        x11->xGetImage(display, root, area.getX(), area.getY(), static_cast<unsigned>(area.getWidth()),
                       static_cast<unsigned>(area.getHeight()), AllPlanes, ZPixmap);
    if (shot == nullptr)
        return image;
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
        {
            // A 24-bit TrueColor screen, as Xvfb's: 0xRRGGBB.
            const unsigned long value = XGetPixel(shot, x, y);
            // For 0x336699 the shifts give red 0x33, green 0x66 and blue 0x99; the colour is
            // opaque.
            pixels.setPixelColour(x, y,
                                  juce::Colour(static_cast<juce::uint8>((value >> 16) & 0xFF),
                                               static_cast<juce::uint8>((value >> 8) & 0xFF),
                                               static_cast<juce::uint8>(value & 0xFF)));
        }
    // Frees the pixels together with the structure.
    XDestroyImage(shot);
    return image;
}

bool clickUntil(juce::Point<int> screenPosition, int button, const std::function<bool()>& done,
                std::chrono::milliseconds timeout)
{
    // Clicks again after each second without success, so the click must be harmless to repeat. A
    // failed xdotool ends the attempts at once. The last wait may run past the deadline by up to a
    // second, and done is asked once more at the end.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
        if (!pointAt(screenPosition, button) || runMessagesUntil(done, 1s))
            return done();
    return done();
}

bool pointAt(juce::Point<int> screenPosition, int button)
{
    std::string command =
        "xdotool mousemove " + std::to_string(screenPosition.x) + " " + std::to_string(screenPosition.y);
    // Button 0 moves the pointer without clicking.
    if (button != 0)
        command += " click " + std::to_string(button);
    // Starts as a failure, so success needs a status of 0 from the command.
    int status = -1;
    runCommand(command + " 2>&1", &status);
    return status == 0;
}

} // namespace brovanelle::test
