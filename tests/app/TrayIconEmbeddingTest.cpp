#include <gtest/gtest.h>

#include "app/TrayHostWatch.h"
#include "app/TrayIconEmbedding.h"
#include "tests/app/DesktopSession.h"
#include "tests/interface/InterfaceTestSupport.h"

#include <cstdlib>

namespace
{

using namespace std::chrono_literals;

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

// trayer gives each icon the width the icon asks for (22 pixels here) and the height of its bar (24 at
// its default size). Without the fix JUCE's icon is embedded 1 pixel wide.
TEST(TrayIconEmbedding, TrayHostEmbedsTheIconAtItsSize)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
        GTEST_SKIP() << "needs an X display (Xvfb)";
    ASSERT_FALSE(brovanelle::test::trayHostRuns()) << "another tray host runs on this display";
    brovanelle::test::TrayHost host;
    ASSERT_TRUE(host.running()) << "trayer did not start";
    EXPECT_TRUE(TrayHostWatch(nullptr).hostRuns());

    TestIcon icon;
    TrayIconEmbedding embedding(icon, 22, 22);
    brovanelle::test::WindowGeometry seen;
    const auto fullSizeInTray = [&]
    {
        seen = brovanelle::test::geometryOf(icon.getWindowHandle());
        return seen.embedded && seen.viewable && seen.screenArea.getWidth() == 22 &&
               seen.screenArea.getHeight() >= 22;
    };

    // The first image, then a new one as the icon follows the sharing state (which docks it again).
    for (int image = 1; image <= 2; ++image)
    {
        icon.setSize(22, 22);
        icon.setIconImage(iconImage(), iconImage());
        embedding.iconImageChanged();
        EXPECT_TRUE(brovanelle::test::runMessagesUntil(fullSizeInTray, 10s))
            << "image " << image << ": " << brovanelle::test::describe(seen);
    }
}

TEST(TrayHostWatch, NoTrayHost)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
        GTEST_SKIP() << "needs an X display (Xvfb)";
    ASSERT_FALSE(brovanelle::test::trayHostRuns()) << "another tray host runs on this display";
    EXPECT_FALSE(TrayHostWatch(nullptr).hostRuns());
}

} // namespace
