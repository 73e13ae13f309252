// GoogleTest before the X11 headers, whose macros (None, Bool, ...) it would not survive.
#include <gtest/gtest.h>

#include "tests/support/BackgroundProgram.h"

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "app/TrayIconEmbedding.h"
#include "tests/interface/InterfaceTestSupport.h"

#include <cstdlib>

namespace
{

using namespace std::chrono_literals;

struct Geometry
{
    ::Window parent = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

// The icon window as the X server has it now.
Geometry geometryOf(::Window window)
{
    Geometry geometry;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    auto* x11 = juce::X11Symbols::getInstance();
    x11->xSync(display, False);
    ::Window root = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (x11->xQueryTree(display, window, &root, &geometry.parent, &children, &count) != 0 &&
        children != nullptr)
        x11->xFree(children);
    if (geometry.parent == root)
        geometry.parent = 0;
    XWindowAttributes attributes = {};
    if (x11->xGetWindowAttributes(display, window, &attributes) != 0)
    {
        geometry.width = attributes.width;
        geometry.height = attributes.height;
        geometry.viewable = attributes.map_state == IsViewable;
    }
    return geometry;
}

// Asked on a connection of its own: JUCE's display is opened only once the tray host runs. JUCE reads
// which window-manager atoms exist when it opens its display, and a tray host that starts later
// interns some of the rest, which JUCE 7 then misuses when it makes the next window.
bool trayHostRuns()
{
    auto* x11 = juce::X11Symbols::getInstance();
    if (!x11->loadAllSymbols()) // done by JUCE only when it opens its display
        return false;
    ::Display* display = x11->xOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const Atom selection = x11->xInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    const bool owned = x11->xGetSelectionOwner(display, selection) != 0;
    x11->xCloseDisplay(display);
    return owned;
}

juce::Image iconImage()
{
    juce::Image image(juce::Image::ARGB, 32, 32, true);
    juce::Graphics g(image);
    g.setColour(juce::Colour(0xFF6B7280));
    g.fillRoundedRectangle(0.0f, 0.0f, 32.0f, 32.0f, 7.0f);
    return image;
}

class TestIcon final : public juce::SystemTrayIconComponent
{
};

std::string describe(const Geometry& seen)
{
    return std::string(seen.parent != 0 ? "in the tray, " : "not in the tray, ") +
           std::to_string(seen.width) + "x" + std::to_string(seen.height) +
           (seen.viewable ? ", shown" : ", not shown");
}

// Debian's trayer, an XEmbed tray host, on the test's X display: it gives each icon the width the icon
// asks for (22 pixels here) and the height of its bar (24 at its default size). Without the fix
// JUCE's icon is embedded 1 pixel wide.
TEST(TrayIconEmbedding, TrayHostEmbedsTheIconAtItsSize)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
        GTEST_SKIP() << "needs an X display (Xvfb)";
    ASSERT_FALSE(trayHostRuns()) << "another tray host runs on this display";
    brovanelle::test::BackgroundProgram trayer({"trayer"}, {});
    ASSERT_TRUE(trayer.started());
    ASSERT_TRUE(brovanelle::test::runMessagesUntil(trayHostRuns, 10s)) << "trayer did not start";

    TestIcon icon;
    TrayIconEmbedding embedding(icon);
    icon.setSize(22, 22);
    Geometry seen;
    const auto fullSizeInTray = [&]
    {
        seen = geometryOf(reinterpret_cast<::Window>(icon.getWindowHandle()));
        return seen.parent != 0 && seen.viewable && seen.width == 22 && seen.height >= 22;
    };

    // The first image, then a new one as the icon follows the sharing state (which docks it again).
    for (int image = 1; image <= 2; ++image)
    {
        icon.setIconImage(iconImage(), iconImage());
        embedding.iconImageChanged();
        EXPECT_TRUE(brovanelle::test::runMessagesUntil(fullSizeInTray, 10s))
            << "image " << image << ": " << describe(seen);
    }
}

} // namespace
