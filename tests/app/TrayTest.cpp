// The tray icon: its image, and under a real tray host (trayer) its size, tooltip and clicks, with the
// pointer moved and clicked through the X server (xdotool).
#include <gtest/gtest.h>

#include "app/Tray.h"

#include "interface/BrovanelleLook.h"
#include "interface/Palette.h"
#include "tests/app/DesktopSession.h"
#include "tests/interface/InterfaceTestSupport.h"

namespace
{

using namespace std::chrono_literals;
using brovanelle::test::closeTo;
using brovanelle::test::haveDisplay;
using brovanelle::test::runMessagesUntil;

TEST(TrayIcon, OrangeWhileSharingGreyOtherwiseWithTheGlyph)
{
    // The fill switches and does not blend: 0.95 still gives the full accent and 0.9 already the
    // grey, so the switch must lie between those two levels. A threshold moved out of that gap
    // fails one of the middle rows.
    const struct
    {
        float level;
        juce::Colour fill;
    } cases[] = {{1.0f, palette::accent},
                 {0.95f, palette::accent},
                 {0.9f, juce::Colour(0xFF6B7280)},
                 {0.45f, juce::Colour(0xFF6B7280)},
                 {0.0f, juce::Colour(0xFF6B7280)}};
    for (const auto& c : cases)
    {
        const juce::Image icon = makeTrayIcon(c.level);
        ASSERT_EQ(icon.getWidth(), 32);
        ASSERT_EQ(icon.getHeight(), 32);
        EXPECT_EQ(icon.getFormat(), juce::Image::ARGB);
        // Both points lie outside the glyph's box, (16, 3) above its first row and (2, 28) left of
        // its first column and below its last row, so they read the bare fill and can be compared
        // exactly.
        EXPECT_EQ(icon.getPixelAt(16, 3), c.fill) << c.level;
        EXPECT_EQ(icon.getPixelAt(2, 28), c.fill) << c.level;
        // The corner need not be fully clear: an alpha below 128 leaves room for the soft edge of
        // the rounding.
        EXPECT_LT(icon.getPixelAt(0, 0).getAlpha(), 128) << "rounded corner " << c.level;

        // The glyph lies on (4, 9, 24, 14), and nothing of it outside.
        int glyphPixels = 0;
        // The loops cover rows 9 to 22 and columns 4 to 27, 24 by 14 or 336 pixels. A pixel that
        // differs from the fill at all counts, so the glyph's softened edges count too.
        for (int y = 9; y < 23; ++y)
            for (int x = 4; x < 28; ++x)
                glyphPixels += icon.getPixelAt(x, y) != c.fill ? 1 : 0;
        EXPECT_GT(glyphPixels, 20) << c.level;
        for (int x = 4; x < 28; ++x)
        {
            // Rows 7 and 24 are each one row away from the box; rows 8 and 23, which touch it, are
            // left unchecked.
            EXPECT_EQ(icon.getPixelAt(x, 7), c.fill) << x;
            EXPECT_EQ(icon.getPixelAt(x, 24), c.fill) << x;
        }
    }
    for (const auto& [name, level] :
         {std::pair{"tray-icon-sharing", 1.0f}, std::pair{"tray-icon-idle", 0.45f}})
        EXPECT_FALSE(brovanelle::test::saveImage(makeTrayIcon(level).rescaled(256, 256), name).empty());
}

// The tooltip window showing now, if any.
juce::TooltipWindow* shownTooltip()
{
    // A TooltipWindow can exist while hidden, so finding one on the desktop is not enough: it must
    // also be visible. The pointer returned is not owned by the caller.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* tip = dynamic_cast<juce::TooltipWindow*>(desktop.getComponent(i));
            tip != nullptr && tip->isVisible())
            return tip;
    return nullptr;
}

// The pop-up menu's window showing now, if any.
juce::Component* shownMenu(const juce::Component& except)
{
    // JUCE has no public type for a menu's window, so it is found by exclusion: the first showing
    // desktop component that is neither a tooltip nor the given one. This holds only while the
    // test has no other window open, and the tray has to be passed as the exception because it is
    // on the desktop itself.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* component = desktop.getComponent(i);
        if (component != &except && component->isShowing() &&
            dynamic_cast<juce::TooltipWindow*>(component) == nullptr)
            return component;
    }
    return nullptr;
}

TEST(Tray, InTheTrayHostItFollowsSharingShowsItsTipAndTakesClicks)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs an X display (Xvfb)";
    // This has to come before the test's own host starts: a display's tray has one owner at a
    // time, so another host would compete for the icon.
    ASSERT_FALSE(brovanelle::test::trayHostRuns()) << "another tray host runs on this display";
    brovanelle::test::TrayHost host;
    ASSERT_TRUE(host.running()) << "trayer did not start";
    brovanelle::test::allowWindowsWithoutWindowManager();
    BrovanelleLook look;
    // The tip's expected size is worked out further down with this same look, so it has to be the
    // default before a tip appears.
    juce::LookAndFeel::setDefaultLookAndFeel(&look);

    {
        // The inner scope ends the tray while the host still runs and the look is still the
        // default.
        Tray tray;
        EXPECT_TRUE(tray.isInTray());
        int leftClicks = 0;
        int menus = 0;
        tray.onLeftClick = [&] { ++leftClicks; };
        tray.buildMenu = [&]
        {
            ++menus;
            juce::PopupMenu menu;
            menu.addItem(juce::PopupMenu::Item("Not sharing").setEnabled(false));
            menu.addSeparator();
            menu.addItem("Start Sharing", [] {});
            // The two flags are enabled and ticked, so the snapshot of the menu also shows a
            // ticked row.
            menu.addItem("Open at Login", true, true, [] {});
            return menu;
        };

        // Each call of inTrayAtFullSize refreshes this, so later lines and the failure messages
        // read the state of the latest poll.
        brovanelle::test::WindowGeometry seen;
        const auto inTrayAtFullSize = [&]
        {
            // The width must match exactly, while the height may be larger than the icon.
            seen = brovanelle::test::geometryOf(tray.getWindowHandle());
            return seen.embedded && seen.viewable && seen.screenArea.getWidth() == Tray::iconSize &&
                   seen.screenArea.getHeight() >= Tray::iconSize;
        };
        ASSERT_TRUE(runMessagesUntil(inTrayAtFullSize, 10s)) << brovanelle::test::describe(seen);
        EXPECT_EQ(tray.getTooltip(), "Brovanelle: not sharing");
        const auto docked = seen.screenArea;
        // The top middle of the icon as the screen shows it: the rounded square's fill.
        const auto shownFill = [&]
        { return brovanelle::test::captureScreen(docked).getPixelAt(Tray::iconSize / 2, 2); };
        EXPECT_TRUE(runMessagesUntil([&] { return closeTo(shownFill(), juce::Colour(0xFF6B7280)); }, 10s))
            << shownFill().toString();

        // The icon changes where it is: the host keeps it in its place.
        for (const bool sharing : {true, false, true})
        {
            // The tray starts out not sharing, so true, false, true covers the change both ways
            // and ends on sharing, which the tip's text below relies on.
            tray.setSharing(sharing);
            // The tooltip text must be right as soon as setSharing returns; the picture on the
            // screen needs messages to run first, so it is polled.
            EXPECT_EQ(tray.getTooltip(), sharing ? "Brovanelle: sharing" : "Brovanelle: not sharing");
            const auto expected = sharing ? palette::accent : juce::Colour(0xFF6B7280);
            EXPECT_TRUE(runMessagesUntil([&] { return closeTo(shownFill(), expected); }, 10s))
                << sharing << ": " << shownFill().toString();
            // Besides checking, this call refreshes seen; without it the next line would compare
            // an old area with docked.
            EXPECT_TRUE(inTrayAtFullSize()) << brovanelle::test::describe(seen);
            EXPECT_EQ(seen.screenArea, docked);
        }
        EXPECT_FALSE(brovanelle::test::saveImage(brovanelle::test::captureScreen(docked).rescaled(
                                                     docked.getWidth() * 8, docked.getHeight() * 8,
                                                     juce::Graphics::lowResamplingQuality),
                                                 "tray-icon-in-host")
                         .empty());

        // Pointing at the icon shows its tip, the size of its text.
        const auto centre = seen.screenArea.getCentre();
        ASSERT_TRUE(brovanelle::test::pointAt(centre));
        juce::TooltipWindow* tip = nullptr;
        ASSERT_TRUE(runMessagesUntil([&] { return (tip = shownTooltip()) != nullptr; }, 10s)) << "no tip";
        // Only width and height are compared, so the tip's position is not tested.
        const auto expected = look.getTooltipBounds("Brovanelle: sharing", centre, {0, 0, 1280, 1024});
        EXPECT_EQ(tip->getWidth(), expected.getWidth());
        EXPECT_EQ(tip->getHeight(), expected.getHeight());
        brovanelle::test::saveSnapshot(*tip, "tray-tooltip");

        EXPECT_TRUE(brovanelle::test::clickUntil(
            centre, 1, [&] { return leftClicks > 0; }, 10s));
        // The wait is content with more than zero clicks; this also catches one click reported
        // twice.
        EXPECT_EQ(leftClicks, 1);
        EXPECT_EQ(menus, 0);

        juce::Component* menu = nullptr;
        // Button 3 is the right button in X, button 1 above the left one.
        EXPECT_TRUE(brovanelle::test::clickUntil(
            centre, 3, [&] { return (menu = shownMenu(tray)) != nullptr; }, 10s));
        EXPECT_EQ(menus, 1);
        EXPECT_EQ(leftClicks, 1);
        if (menu != nullptr)
        {
            brovanelle::test::saveSnapshot(*menu, "tray-menu-in-host");
            juce::PopupMenu::dismissAllActiveMenus();
            // A dismissed menu's window goes only once messages run, so the test waits for that
            // before the tray is destroyed.
            EXPECT_TRUE(runMessagesUntil([&] { return shownMenu(tray) == nullptr; }, 10s));
        }
    }
    // Null brings back JUCE's own default, since look is a local that ends with this test.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

// A panel that starts after the program (as with Open at Login), or one that is restarted, gets the icon
// without any change of the sharing state; while none runs the icon shows nowhere.
TEST(Tray, GoesIntoATrayHostThatStartsLaterAndIntoOneThatComesBack)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs an X display (Xvfb)";
    ASSERT_FALSE(brovanelle::test::trayHostRuns()) << "another tray host runs on this display";
    brovanelle::test::allowWindowsWithoutWindowManager();
    Tray tray;
    ASSERT_FALSE(tray.isInTray());
    brovanelle::test::WindowGeometry seen;
    const auto inTrayAtFullSize = [&]
    {
        seen = brovanelle::test::geometryOf(tray.getWindowHandle());
        return seen.embedded && seen.viewable && seen.screenArea.getWidth() == Tray::iconSize;
    };
    const auto shownNowhere = [&]
    {
        seen = brovanelle::test::geometryOf(tray.getWindowHandle());
        return !seen.viewable;
    };
    // The first round is a host that starts after the icon, the second one that comes back; the
    // same Tray goes through both.
    for (int host = 1; host <= 2; ++host)
    {
        {
            brovanelle::test::TrayHost trayer;
            ASSERT_TRUE(trayer.running()) << "trayer did not start";
            EXPECT_TRUE(runMessagesUntil(inTrayAtFullSize, 10s))
                << host << ": " << brovanelle::test::describe(seen);
            EXPECT_TRUE(tray.isInTray());
        }
        // The host has gone, and with it what held the icon.
        EXPECT_TRUE(runMessagesUntil([&] { return !tray.isInTray(); }, 10s)) << host;
        // isInTray gives the tray's own view, and this reads the window's actual state, so the two
        // must agree that the icon has gone.
        EXPECT_TRUE(runMessagesUntil(shownNowhere, 10s)) << host << ": " << brovanelle::test::describe(seen);
    }
    // The state shown while no host ran is the one the next host gets.
    tray.setSharing(true);
    EXPECT_EQ(tray.getTooltip(), "Brovanelle: sharing");
}

TEST(Tray, WithoutATrayHostItSaysSo)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs an X display (Xvfb)";
    ASSERT_FALSE(brovanelle::test::trayHostRuns()) << "another tray host runs on this display";
    brovanelle::test::allowWindowsWithoutWindowManager();
    Tray tray;
    EXPECT_FALSE(tray.isInTray());
    EXPECT_EQ(tray.getTooltip(), "Brovanelle: not sharing");
    tray.setSharing(true);
    EXPECT_EQ(tray.getTooltip(), "Brovanelle: sharing");
    // Work the tray has queued runs first; otherwise the check below could pass merely because a
    // window had not come up yet.
    brovanelle::test::runPendingMessages();
    // Not a small window of its own in a corner of the screen.
    EXPECT_FALSE(brovanelle::test::geometryOf(tray.getWindowHandle()).viewable);
}

} // namespace
