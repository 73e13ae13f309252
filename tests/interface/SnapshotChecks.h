#pragma once

// Checks on what a snapshot shows, its pixels against the palette, and on the glyphs a component draws.
// Points and areas are in the rendered component's own coordinates; a snapshot is `scale` times as large.

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace brovanelle::test
{

// Renders the component into "<build>/snapshots/<name>.png" as saveSnapshot does and reads the file back,
// so that what is checked is what was written. A failure when the file could not be written or read.
juce::Image snapshotImage(juce::Component& component, const std::string& name, float scale = 2.0f);

// A translucent colour drawn over an opaque one.
juce::Colour over(juce::Colour top, juce::Colour bottom);

// The snapshot's pixel at that point looks like the colour: each channel within `tolerance`.
::testing::AssertionResult pixelIs(const juce::Image& image, juce::Point<float> at, juce::Colour expected,
                                   int tolerance = 6, float scale = 2.0f);

// Some pixel of the area looks like the colour (text, whose pixels are only partly its colour).
::testing::AssertionResult areaShows(const juce::Image& image, juce::Rectangle<float> area,
                                     juce::Colour expected, int tolerance = 12, float scale = 2.0f);

// Samples a few pixels of a snapshot that shows an editor (`shown` is the editor itself, or a window
// holding it) against the palette: the background, the icon tile, the status and meter cards, the
// badge's pill and dot in the badge's colour, the lock glyph, and the Start/Stop button in its state:
// orange with black text while it reads Start Sharing, dark with light text and outlined only while it
// reads Stop Sharing.
void expectEditorPainted(const juce::Image& shot, juce::Component& shown, bool sharing,
                         const juce::String& badgeWord, juce::Colour badgeColour, const std::string& what);

// The meter's bar of that channel is lit at its left end, in green, in such a snapshot.
void expectMeterLit(const juce::Image& shot, juce::Component& shown, int channel, const std::string& what);

// Where the look puts a character of a label's text, and where a text field puts one of its characters,
// in the coordinates of `root` (an ancestor, or the component itself).
juce::Rectangle<float> labelGlyphArea(const juce::Label& label, juce::juce_wchar character,
                                      const juce::Component& root);
juce::Rectangle<float> fieldGlyphArea(const juce::TextEditor& field, juce::juce_wchar character,
                                      const juce::Component& root);

// The outline, at a font height of 1, of the glyph that painting `root` with its children draws with
// its origin in that area; empty when it draws none there.
juce::Path drawnGlyphOutline(juce::Component& root, juce::Rectangle<float> area);

} // namespace brovanelle::test
