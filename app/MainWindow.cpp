/*
 * Shows the processor's editor in a window whose corner is carried from run to run in the holder's
 * settings. The constructor takes in the editor and then places the window; the destructor writes
 * the corner back, so the holder must outlive the window. Closing runs through setVisible, which
 * also takes the window off the desktop, and then hands over to onClose.
 */
#include "app/MainWindow.h"

#include "app/WindowPlacement.h"
#include "app/WindowRepaints.h"
#include "interface/Palette.h"
#include "processor/JuceStandaloneHolder.h"

namespace
{
constexpr const char* windowXKey = "windowX";
constexpr const char* windowYKey = "windowY";

std::vector<ScreenArea> connectedScreens()
{
    std::vector<ScreenArea> screens;
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
        screens.push_back({display.userArea.getX(), display.userArea.getY(), display.userArea.getWidth(),
                           display.userArea.getHeight(), display.isMain});
    return screens;
}
} // namespace

MainWindow::MainWindow(juce::StandalonePluginHolder& pluginHolder)
    : juce::DocumentWindow("Brovanelle", palette::background,
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true),
      holder(pluginHolder)
{
    setUsingNativeTitleBar(true);
    setResizable(false, false);
    if (holder.processor != nullptr)
        if (auto* editor = holder.processor->createEditorIfNeeded())
            setContentOwned(editor, true);

    // Both stay at the unset value when there are no settings or nothing is stored, and
    // mainWindowCorner is given them like that.
    int storedX = unsetWindowPosition;
    int storedY = unsetWindowPosition;
    if (auto* settings = holder.settings.get())
    {
        storedX = settings->getIntValue(windowXKey, unsetWindowPosition);
        storedY = settings->getIntValue(windowYKey, unsetWindowPosition);
    }
    // The editor has to be in by now: setContentOwned fitted the window to it, and the corner is
    // worked out from that size.
    const WindowCorner corner =
        mainWindowCorner(storedX, storedY, getWidth(), getHeight(), connectedScreens());
    setTopLeftPosition(corner.x, corner.y);
}

MainWindow::~MainWindow()
{
    if (auto* settings = holder.settings.get())
    {
        settings->setValue(windowXKey, getX());
        settings->setValue(windowYKey, getY());
    }
    // The editor goes here, while the holder and its processor still exist.
    clearContentComponent();
}

// JUCE 7 runs a repaint timer at the display's refresh rate for every window it has on the desktop,
// shown or hidden, which would wake the program a hundred times a second while it waits in the tray.
void MainWindow::setVisible(bool shouldBeVisible)
{
    if (shouldBeVisible)
        WindowRepaints::windowMayOpen();
    if (shouldBeVisible && !isOnDesktop())
        addToDesktop();
    juce::DocumentWindow::setVisible(shouldBeVisible);
    if (!shouldBeVisible && isOnDesktop())
        removeFromDesktop();
}

void MainWindow::closeButtonPressed()
{
    setVisible(false);
    if (onClose)
        onClose();
}
