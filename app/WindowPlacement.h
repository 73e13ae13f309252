#pragma once

#include <vector>

// The rule for where the main window opens, kept free of JUCE so that it can be checked against any
// set of screens.

// One connected screen's area in desktop coordinates.
struct ScreenArea
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

struct WindowCorner
{
    int x = 0;
    int y = 0;
};

// The value of "windowX" or "windowY" that means no position was stored.
inline constexpr int unsetWindowPosition = -100;

// The top-left corner for a window of `width` by `height`: the stored corner when both values are set
// and the window placed there overlaps a connected screen; otherwise centred on the primary screen
// (the first one when none is marked), so a window is never opened where no screen shows it. With no
// screen known at all, the stored corner, or (0, 0) when none is stored.
WindowCorner mainWindowCorner(int storedX, int storedY, int width, int height,
                              const std::vector<ScreenArea>& screens);
