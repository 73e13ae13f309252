// The standalone program's main window on a JUCE message loop under Xvfb (one 1280 x 1024 screen):
// where it opens, what it stores when it goes, closing that only hides it, and following the editor.
#include "app/MainWindow.h"

#include "app/WindowPlacement.h"
#include "interface/Palette.h"
#include "tests/app/AppFixtures.h"
#include "tests/app/DesktopSession.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/interface/SnapshotChecks.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

using brovanelle::test::haveDisplay;
using brovanelle::test::ProgramHolder;

namespace
{

juce::Rectangle<int> primaryScreen()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
}

struct PlacementCase
{
    const char* name;
    bool withSettings;
    int storedX;
    int storedY;
    bool centred; // else at the stored corner
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const PlacementCase& placement, std::ostream* out)
{
    *out << placement.name;
}

class MainWindowPlacement : public ::testing::TestWithParam<PlacementCase>
{
};

TEST_P(MainWindowPlacement, OpensOnAConnectedScreen)
{
    if (!haveDisplay())
        GTEST_SKIP() << "needs an X display (Xvfb)";
    brovanelle::test::allowWindowsWithoutWindowManager();
    const auto& c = GetParam();
    brovanelle::test::PrivateUserFolder userFolder;
    juce::PropertySet settings;
    // Only the case with both coordinates unset leaves the keys out. With one unset, both are
    // written, the unset one as `unsetWindowPosition` itself.
    if (c.storedX != unsetWindowPosition || c.storedY != unsetWindowPosition)
    {
        settings.setValue("windowX", c.storedX);
        settings.setValue("windowY", c.storedY);
    }
    // Without settings the stored 100, 80 cannot reach the window, so that case expects the
    // centre. The settings are filled before this and declared first, so they outlive the holder
    // and the window that use them.
    ProgramHolder holder(c.withSettings ? &settings : nullptr);
    MainWindow window(holder.get());
    ASSERT_GT(window.getWidth(), 0);

    if (c.centred)
        EXPECT_EQ(window.getBounds().getCentre(), primaryScreen().getCentre())
            << window.getBounds().toString() << " on " << primaryScreen().toString();
    else
        EXPECT_EQ(window.getPosition(), juce::Point<int>(c.storedX, c.storedY));
}

// A stored corner counts as a whole or not at all: with x unset, the stored y of 300 is dropped
// too. At (1200, 960) on the 1280 x 1024 screen at most 80 x 64 pixels of the window show, and the
// corner is still kept, while x = -1500 lies on no screen and leads to the centre.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowPlacement,
    ::testing::Values(PlacementCase{"FirstRunWithoutAPosition", true, unsetWindowPosition,
                                    unsetWindowPosition, true},
                      PlacementCase{"WithoutSettings", false, 100, 80, true},
                      PlacementCase{"StoredPosition", true, 100, 80, false},
                      PlacementCase{"XUnsetYStored", true, unsetWindowPosition, 300, true},
                      PlacementCase{"YUnsetXStored", true, 300, unsetWindowPosition, true},
                      // The left-hand screen it was on has been removed since.
                      PlacementCase{"OnAScreenThatIsGone", true, -1500, 200, true},
                      PlacementCase{"PartlyOnTheScreen", true, 1200, 960, false}),
    [](const auto& tested) { return brovanelle::test::caseName(tested.param.name); });

// The window on the holder of a program whose settings start empty.
class MainWindowTest : public ::testing::Test
{
protected:
    // A skip here also skips the test's body, so the bodies may use `holder` without checking it.
    void SetUp() override
    {
        if (!haveDisplay())
            GTEST_SKIP() << "needs an X display (Xvfb)";
        brovanelle::test::allowWindowsWithoutWindowManager();
        // Made here rather than as an initialised member, so that nothing is built without a
        // display and windows are allowed first.
        holder = std::make_unique<ProgramHolder>(&settings);
    }

    // Members go in reverse order: the holder first, while the settings it points to and the
    // user's folder still exist.
    brovanelle::test::PrivateUserFolder userFolder;
    juce::PropertySet settings;
    std::unique_ptr<ProgramHolder> holder;
};

// The inner block destroys the window before the settings are read. It is hidden by then and so
// has left the desktop, yet its last position must be stored; x and y differ so that a swap would
// show.
TEST_F(MainWindowTest, StoresWhereItWasWhenItGoesEvenHidden)
{
    {
        MainWindow window(holder->get());
        window.setVisible(true);
        window.setTopLeftPosition(321, 123);
        window.setVisible(false);
    }
    EXPECT_EQ(settings.getIntValue("windowX"), 321);
    EXPECT_EQ(settings.getIntValue("windowY"), 123);
}

TEST_F(MainWindowTest, ClosingHidesItAndTellsTheProgram)
{
    auto window = std::make_unique<MainWindow>(holder->get());
    int closes = 0;
    window->onClose = [&]
    {
        EXPECT_FALSE(window->isVisible()) << "told before it was hidden";
        ++closes;
    };
    window->setVisible(true);
    // Called directly, as no window manager runs here whose close button could be pressed.
    window->closeButtonPressed();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closes, 1);
    EXPECT_NE(window->getContentComponent(), nullptr) << "the editor went with the close";

    // A second round shows that a closed window can be shown again and that `onClose` stays set
    // and is called once per close.
    window->setVisible(true);
    window->closeButtonPressed();
    EXPECT_EQ(closes, 2);
}

// The native window (the peer) exists only while the window is shown, so the position and the
// editor have to be kept by the component itself. The editor is compared by pointer: one built
// anew would fail the test.
TEST_F(MainWindowTest, HiddenItLeavesTheDesktopAndComesBackWhereItWasWithItsEditor)
{
    MainWindow window(holder->get());
    auto* editor = window.getContentComponent();
    window.setVisible(true);
    window.setTopLeftPosition(321, 123);
    ASSERT_NE(window.getPeer(), nullptr);

    window.setVisible(false);
    EXPECT_FALSE(window.isOnDesktop()) << "a hidden window kept on the desktop";
    EXPECT_EQ(window.getPeer(), nullptr);

    window.setVisible(true);
    EXPECT_TRUE(window.isOnDesktop());
    ASSERT_NE(window.getPeer(), nullptr);
    EXPECT_TRUE(window.isShowing());
    EXPECT_EQ(window.getPosition(), juce::Point<int>(321, 123));
    EXPECT_EQ(window.getContentComponent(), editor);
    EXPECT_TRUE(editor->isShowing());
}

TEST_F(MainWindowTest, HoldsTheEditorAndFollowsItsHeight)
{
    MainWindow window(holder->get());
    auto* editor = dynamic_cast<juce::AudioProcessorEditor*>(window.getContentComponent());
    ASSERT_NE(editor, nullptr);
    // The processor must know the window's editor as its active one, so the window has not made an
    // editor that the processor does not track.
    EXPECT_EQ(holder->processor().getActiveEditor(), editor);
    EXPECT_EQ(window.getName(), "Brovanelle");
    EXPECT_FALSE(window.isResizable());
    EXPECT_EQ(window.getWidth(), editor->getWidth());
    EXPECT_EQ(window.getHeight(), editor->getHeight());

    // Changes only the editor's height, as the editor itself does when its texts need more room.
    // The window must take the same size exactly, with nothing added for a border or title bar.
    editor->setSize(editor->getWidth(), editor->getHeight() + 90);
    EXPECT_EQ(window.getHeight(), editor->getHeight());
    EXPECT_EQ(window.getWidth(), editor->getWidth());

    window.setVisible(true);
    // Runs what the resize and the showing have queued before the picture is taken.
    brovanelle::test::runPendingMessages();
    brovanelle::test::expectEditorPainted(brovanelle::test::snapshotImage(window, "main-window"), window,
                                          false, "OFF", palette::secondaryText, "main window");
}

// The holder keeps the processor alive past the window. JUCE requires an editor to be deleted
// before its processor, so the window must take its editor with it rather than leave it to the
// holder.
TEST_F(MainWindowTest, DeletesTheEditorWhenItGoes)
{
    {
        MainWindow window(holder->get());
        EXPECT_NE(holder->processor().getActiveEditor(), nullptr);
    }
    EXPECT_EQ(holder->processor().getActiveEditor(), nullptr);
}

} // namespace
