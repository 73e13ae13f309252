#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

// Makes an XEmbed tray host show a tray icon at the icon's width. JUCE 7 on Linux leaves the icon's
// window size hints with a size but no minimum, which hosts such as trayer take for a width of one
// pixel, and JUCE may miss the host's last resize of the window, after which it paints only the part
// it knows of. So, after each new image and after each change the host makes to the window, this
// watches the window as the X server has it for a few seconds: when the host has taken it in at another
// width, it writes a minimum and base size of the icon's size and marks the window as mapped in its
// _XEMBED_INFO, which makes the host size it anew; when JUCE's idea of the window's size is not the server's,
// it has JUCE read the size again. The host's changes reach it as events that the message loop wakes up for,
// so that nothing is asked of the server while nothing changes. Does nothing on other systems.
//
// It asks and writes on an X connection of its own: a round trip on JUCE's would read JUCE's pending
// events into Xlib's queue, where JUCE, which waits for its socket, would not see them until the
// server next sends something.
//
// Lives no longer than the icon; message thread only.
class TrayIconEmbedding final : private juce::Timer
{
public:
    // `width` by `height` is the icon's own size; the host gives it the height of its bar.
    TrayIconEmbedding(juce::SystemTrayIconComponent& icon, int width, int height);
    ~TrayIconEmbedding() override;

    // After each setIconImage of the icon, which is sized to the icon's size before it.
    void iconImageChanged();

    // True when the icon's first image is to be its only one, later images being painted by the icon
    // itself: JUCE's X11 icon docks its window anew at each image, so the host drops the icon and takes
    // it in again, and the icon flickers and may jump to another place in the tray.
    static bool paintsLaterImages();

private:
    void timerCallback() override;
    void watchForAWhile();
    // Hears of the host's changes to the icon's window (its size, its parent, its mapping).
    void watchWindow();
    void takeEvents();
    void fitToHost();
    void rereadSize();
    // The window's size as the X server has it; empty when it is not in a host's window.
    juce::Rectangle<int> embeddedSize() const;

    juce::SystemTrayIconComponent& icon;
    const int width;
    const int height;
    void* connection = nullptr; // the X display connection of this object's own
    unsigned long watchedWindow = 0;
    int checksLeft = 0;
};
