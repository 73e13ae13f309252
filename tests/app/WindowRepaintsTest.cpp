// The program's windows paint while the tray icon sits alone without JUCE's repaint timers, and after:
// under a real tray host (trayer), read back from the screen.
#include <gtest/gtest.h>

#include "app/Tray.h"
#include "app/WindowRepaints.h"

#include "interface/Palette.h"
#include "tests/app/DesktopSession.h"
#include "tests/interface/InterfaceTestSupport.h"

#include <optional>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using brovanelle::test::closeTo;
using brovanelle::test::haveDisplay;
using brovanelle::test::runMessagesUntil;

// A window of one colour, on the desktop where it is put.
class ColourWindow final : public juce::Component
{
public:
    ColourWindow(juce::Colour fill, juce::Point<int> topLeft) : colour(fill)
    {
        setBounds(topLeft.x, topLeft.y, 120, 80);
        setOpaque(true);
        addToDesktop(0);
        setVisible(true);
    }
    void paint(juce::Graphics& g) override { g.fillAll(colour); }

    juce::Colour colour;
};

// What the screen shows in the middle of that area.
juce::Colour shownAt(juce::Rectangle<int> area)
{
    return brovanelle::test::captureScreen(area.withSizeKeepingCentre(1, 1)).getPixelAt(0, 0);
}

bool showsSoon(juce::Rectangle<int> area, juce::Colour colour)
{
    return runMessagesUntil([&] { return closeTo(shownAt(area), colour); }, 10s);
}

std::vector<std::optional<double>> displayRates()
{
    std::vector<std::optional<double>> rates;
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
        rates.push_back(display.verticalFrequencyHz);
    return rates;
}

TEST(WindowRepaints, WindowsPaintWhileTheIconSitsAloneAndJuceHasItsRatesBackAfter)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs an X display (Xvfb)";
    ASSERT_FALSE(brovanelle::test::trayHostRuns()) << "another tray host runs on this display";
    brovanelle::test::TrayHost host;
    ASSERT_TRUE(host.running()) << "trayer did not start";
    brovanelle::test::allowWindowsWithoutWindowManager();
    const auto rates = displayRates();
    {
        WindowRepaints repaints;
        Tray tray;
        brovanelle::test::WindowGeometry seen;
        ASSERT_TRUE(runMessagesUntil(
            [&]
            {
                seen = brovanelle::test::geometryOf(tray.getWindowHandle());
                return seen.embedded && seen.viewable && seen.screenArea.getWidth() == Tray::iconSize;
            },
            10s))
            << brovanelle::test::describe(seen);
        const auto icon = seen.screenArea.withHeight(4);
        EXPECT_TRUE(showsSoon(icon, juce::Colour(0xFF6B7280))) << shownAt(icon).toString();

        // Alone and quiet for a while: JUCE's timers have gone.
        bool waited = false;
        juce::Timer::callAfterDelay(3000, [&] { waited = true; });
        ASSERT_TRUE(runMessagesUntil([&] { return waited; }, 10s));

        tray.setSharing(true);
        EXPECT_TRUE(showsSoon(icon, palette::accent)) << shownAt(icon).toString();

        // A window that comes unannounced paints, and paints its changes.
        {
            ColourWindow unannounced(juce::Colours::red, {200, 200});
            const auto area = unannounced.getScreenBounds();
            EXPECT_TRUE(showsSoon(area, juce::Colours::red)) << shownAt(area).toString();
            unannounced.colour = juce::Colours::blue;
            unannounced.repaint();
            EXPECT_TRUE(showsSoon(area, juce::Colours::blue)) << shownAt(area).toString();
        }

        // One that comes after the program said so paints as JUCE paints it.
        WindowRepaints::windowMayOpen();
        {
            ColourWindow announced(juce::Colours::green, {400, 200});
            const auto area = announced.getScreenBounds();
            EXPECT_TRUE(showsSoon(area, juce::Colours::green)) << shownAt(area).toString();
            announced.colour = juce::Colours::yellow;
            announced.repaint();
            EXPECT_TRUE(showsSoon(area, juce::Colours::yellow)) << shownAt(area).toString();
        }
        tray.setSharing(false);
        EXPECT_TRUE(showsSoon(icon, juce::Colour(0xFF6B7280))) << shownAt(icon).toString();
    }
    EXPECT_EQ(displayRates(), rates) << "the displays' own rates are JUCE's again";
}

} // namespace
