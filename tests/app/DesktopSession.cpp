// JUCE's X11 entry points; nothing here includes GoogleTest, which the X11 macros (None, Bool, ...)
// would break. Every question goes over the tests' own connection: a round trip on JUCE's would read
// JUCE's pending events into Xlib's queue, where JUCE, which waits for its socket, would miss them.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "tests/app/DesktopSession.h"

#include "tests/interface/InterfaceTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"

#include <cstdlib>
#include <cstring>

namespace brovanelle::test
{

using namespace std::chrono_literals;

namespace
{
// A new connection to the test's display. A server that many test programs connect to at once may
// turn one away for a moment: it is asked again for a few seconds.
::Display* openDisplay()
{
    auto* x11 = juce::X11Symbols::getInstance();
    ::Display* display = nullptr;
    // The condition stores each attempt's result in `display`, so a success leaves the open
    // connection there and a run of failures over 5 s leaves null, which callers must check.
    // Passing nullptr takes the display's name from DISPLAY.
    eventually([&] { return (display = x11->xOpenDisplay(nullptr)) != nullptr; }, 5s, 50ms);
    return display;
}

::Display* ownConnection()
{
    // Opened once, on the first call, and kept: a null result is kept too, so a first attempt that
    // fails is not repeated later in the process. The callers below answer null with false, an
    // empty result or a blank picture.
    static ::Display* const display = []() -> ::Display*
    {
        auto* x11 = juce::X11Symbols::getInstance();
        // The entry points reached through `x11` can be used only once their symbols are loaded,
        // and a test may ask before JUCE has opened its display.
        if (!x11->loadAllSymbols())
            return nullptr;
        // Another client's windows may go at any moment between two questions about them; Xlib's own
        // handler would end the test for that.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
        // As the handler returns instead of ending the process, a failed question shows only in
        // its call's return value; the functions below check that before they use the answers.
        return openDisplay();
    }();
    return display;
}
} // namespace

bool haveDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

bool closeTo(juce::Colour a, juce::Colour b)
{
    // The sum runs over red, green and blue; alpha does not count. Differences of 7, 8 and 8 add
    // up to 23 and still match, while 8, 8 and 8 make 24 and do not.
    return std::abs(a.getRed() - b.getRed()) + std::abs(a.getGreen() - b.getGreen()) +
               std::abs(a.getBlue() - b.getBlue()) <
           24;
}

bool trayHostRuns()
{
    auto* x11 = juce::X11Symbols::getInstance();
    if (!x11->loadAllSymbols()) // done by JUCE only when it opens its display
        return false;
    ::Display* display = openDisplay();
    if (display == nullptr)
        return false;
    // A tray host announces itself by owning this selection, whose last digit is the screen's
    // number, so only screen 0 is asked about. An unowned selection has owner 0.
    const Atom selection = x11->xInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    const bool owned = x11->xGetSelectionOwner(display, selection) != 0;
    // TrayHost polls this function while it waits, so each call has to give its connection back.
    x11->xCloseDisplay(display);
    return owned;
}

bool makeWindowManagerAtoms()
{
    auto* display = ownConnection();
    if (display == nullptr)
        return false;
    auto* x11 = juce::X11Symbols::getInstance();
    // False makes an atom that does not exist yet. The server forgets its atoms once its last
    // client has gone, so they are made on the connection that stays open, not on one closed again
    // like trayHostRuns's.
    for (const char* name :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
          "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"})
        x11->xInternAtom(display, name, False);
    x11->xSync(display, False);
    return true;
}

TrayHost::TrayHost() : trayer({"trayer"}, {})
{
    // A trayer that did not start is not waited for. The result is taken once, here, so running()
    // does not notice a trayer that ends later.
    up = trayer.started() && runMessagesUntil(trayHostRuns, 10s);
}

// Each question may fail because the window has just gone; the fields not reached by then keep
// their defaults: an empty area, not embedded, not viewable.
WindowGeometry geometryOf(void* windowHandle)
{
    WindowGeometry geometry;
    const auto window = reinterpret_cast<::Window>(windowHandle);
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
    // Only the root and the parent are wanted, but Xlib allocates the list of children as well and
    // leaves it to the caller to free.
    if (x11->xQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr)
        x11->xFree(children);
    // A top-level window's parent is the root, while a docked icon's is a window of the tray host.
    // The parent stays 0 when the query failed, which counts as not embedded.
    geometry.embedded = parent != 0 && parent != root;
    XWindowAttributes attributes = {};
    if (x11->xGetWindowAttributes(display, window, &attributes) == 0)
        return geometry;
    int x = 0;
    int y = 0;
    ::Window child = 0;
    // The position in `attributes` is relative to the parent, so the window's own origin is
    // translated to the root instead: an icon 3 pixels into a tray window at x = 100 gives 103.
    x11->xTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    geometry.screenArea = {x, y, attributes.width, attributes.height};
    // IsViewable also requires every ancestor to be mapped, so an icon mapped inside a hidden tray
    // window does not count as shown.
    geometry.viewable = attributes.map_state == IsViewable;
    return geometry;
}

std::string describe(const WindowGeometry& geometry)
{
    return (geometry.embedded ? "in the tray at " : "not in the tray, at ") +
           geometry.screenArea.toString().toStdString() + (geometry.viewable ? ", shown" : ", not shown");
}

namespace
{
// A window's property of that type (AnyPropertyType for any): its format (8, 16 or 32; 0 when it has
// none) and its items as Xlib gives them.
struct Property
{
    int format = 0;
    std::vector<unsigned char> bytes; // items of 8 bits; one long per item of 32
    unsigned long items = 0;
};

Property readProperty(::Display* display, ::Window window, const char* name, Atom type, long length)
{
    auto* x11 = juce::X11Symbols::getInstance();
    Property property;
    Atom actualType = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    const Atom atom = x11->xInternAtom(display, name, False);
    // `length` counts units of 4 bytes, and a longer value is cut there. A property the window
    // lacks is still a Success, but with null data.
    if (x11->xGetWindowProperty(display, window, atom, 0, length, False, type, &actualType, &property.format,
                                &property.items, &left, &data) != Success ||
        data == nullptr)
        return {};
    // Xlib hands out items of 32 bits as longs, so on 64-bit Linux a single one takes 8 bytes
    // here, not 4; processOf copies a whole long back out.
    const std::size_t size = property.format == 32 ? property.items * sizeof(long) : property.items;
    property.bytes.assign(data, data + size);
    x11->xFree(data);
    return property;
}

std::string textProperty(::Display* display, ::Window window, const char* name)
{
    // 1024 units read at most the first 4096 bytes. Any type is accepted because a window name may
    // be stored as STRING or as UTF8_STRING.
    const Property property = readProperty(display, window, name, AnyPropertyType, 1024);
    return property.format == 8 ? std::string(property.bytes.begin(), property.bytes.end()) : std::string();
}

long processOf(::Display* display, ::Window window)
{
    const Property property = readProperty(display, window, "_NET_WM_PID", XA_CARDINAL, 1);
    // A property of another type than the one asked for comes back with its real format but no
    // items, so the count must be checked before the copy below reads the bytes.
    if (property.format != 32 || property.items != 1)
        return -1;
    long pid = 0;
    std::memcpy(&pid, property.bytes.data(), sizeof(pid));
    return pid;
}

// Visits the window before its children, and goes on below a match, so a process's nested windows
// are listed as well as its outer ones. The children come bottom first from the server.
void collectWindows(::Display* display, ::Window window, int pid, std::vector<ClientWindow>& found)
{
    auto* x11 = juce::X11Symbols::getInstance();
    if (processOf(display, window) == pid)
    {
        ClientWindow client;
        client.id = window;
        client.name = textProperty(display, window, "WM_NAME");
        // The window may go between the questions; it is then still listed, with a default
        // geometry.
        client.geometry = geometryOf(reinterpret_cast<void*>(window));
        found.push_back(client);
    }
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // A window that has gone ends only its own branch; the caller goes on with its siblings.
    if (x11->xQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
        collectWindows(display, children[i], pid, found);
    if (children != nullptr)
        x11->xFree(children);
}
} // namespace

std::vector<ClientWindow> windowsOfProcess(int pid)
{
    std::vector<ClientWindow> found;
    auto* display = ownConnection();
    if (display == nullptr)
        return found;
    auto* x11 = juce::X11Symbols::getInstance();
    collectWindows(display, x11->xRootWindow(display, x11->xDefaultScreen(display)), pid, found);
    return found;
}

bool requestClose(unsigned long window)
{
    auto* display = ownConnection();
    if (display == nullptr)
        return false;
    auto* x11 = juce::X11Symbols::getInstance();
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x11->xInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(x11->xInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. True means that it was sent, not that the window closed, so a caller has to wait for
    // that itself.
    const bool sent = x11->xSendEvent(display, window, False, NoEventMask, &event) != 0;
    // Requests wait in Xlib's buffer until something flushes it; the round trip makes sure that
    // the server has the event on return.
    x11->xSync(display, False);
    return sent;
}

bool moveWindow(unsigned long window, juce::Point<int> topLeft)
{
    auto* display = ownConnection();
    if (display == nullptr)
        return false;
    auto* x11 = juce::X11Symbols::getInstance();
    XMoveWindow(display, window, topLeft.x, topLeft.y); // libX11 itself: JUCE loads no entry for it
    x11->xSync(display, False);
    return true;
}

juce::Image captureScreen(juce::Rectangle<int> area)
{
    // At least 1 x 1 and cleared to transparent, so an empty area or a failed capture still gives
    // a picture whose pixels can be read.
    juce::Image image(juce::Image::ARGB, std::max(area.getWidth(), 1), std::max(area.getHeight(), 1), true);
    auto* display = ownConnection();
    auto* x11 = juce::X11Symbols::getInstance();
    if (display == nullptr || area.isEmpty())
        return image;
    const ::Window root = x11->xRootWindow(display, x11->xDefaultScreen(display));
    // The server refuses an area that reaches beyond the screen, which gives null here and so the
    // blank picture.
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
            // 0xFF8000, for example, becomes red 255, green 128 and blue 0, fully opaque.
            pixels.setPixelColour(x, y,
                                  juce::Colour(static_cast<juce::uint8>((value >> 16) & 0xFF),
                                               static_cast<juce::uint8>((value >> 8) & 0xFF),
                                               static_cast<juce::uint8>(value & 0xFF)));
        }
    XDestroyImage(shot);
    return image;
}

bool clickUntil(juce::Point<int> screenPosition, int button, const std::function<bool()>& done,
                std::chrono::milliseconds timeout, std::chrono::milliseconds retryAfter)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first click comes before `done` is asked. The deadline is checked only between rounds,
    // so the last wait may overrun it: with a timeout of 3 s and a retry after 2 s, clicks fall at
    // about 0 and 2 s and the end at 4 s. A pointer that cannot be moved ends the loop at once.
    while (std::chrono::steady_clock::now() < deadline)
        if (!pointAt(screenPosition, button) || runMessagesUntil(done, retryAfter))
            return done();
    return done();
}

bool pointAt(juce::Point<int> screenPosition, int button)
{
    // Move and click go into one command, such as "xdotool mousemove 100 20 click 3", so the click
    // follows the move directly.
    std::string command =
        "xdotool mousemove " + std::to_string(screenPosition.x) + " " + std::to_string(screenPosition.y);
    if (button != 0)
        command += " click " + std::to_string(button);
    int status = -1;
    runCommand(command + " 2>&1", &status);
    return status == 0;
}

} // namespace brovanelle::test
