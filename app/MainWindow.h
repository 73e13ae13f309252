#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace juce
{
class StandalonePluginHolder;
}

// The standalone program's window: the processor's editor in a fixed-size window that takes the
// editor's size and follows its height. It opens where it was last closed, as long as that place is
// on a connected screen, and is centred otherwise. Closing it only hides it: the program goes on in
// the tray. Message thread only.
class MainWindow final : public juce::DocumentWindow
{
public:
    // Not shown yet. The window keeps its place in the holder's settings, when it has any.
    explicit MainWindow(juce::StandalonePluginHolder& holder);
    // Stores where the window is (also while hidden) and deletes the editor.
    ~MainWindow() override;

    // Hides the window, then calls onClose.
    void closeButtonPressed() override;
    // Hidden, the window leaves the desktop; shown, it comes back to it.
    void setVisible(bool shouldBeVisible) override;

    std::function<void()> onClose;

private:
    juce::StandalonePluginHolder& holder;
};
