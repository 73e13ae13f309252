#pragma once

// What an X server shows in a window, asked over a connection of the test's own (kept apart from
// JUCE's headers: Xlib's macros clash with them).
namespace brovanelle::test
{

// The pixels of the window (an X window id), children included, within `tolerance` of the colour
// (0xRRGGBB) in each of red, green and blue; -1 when the window cannot be read.
int countPixelsOfColour(unsigned long window, unsigned int rgb, int tolerance);

} // namespace brovanelle::test
