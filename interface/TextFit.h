#pragma once

#include <juce_graphics/juce_graphics.h>

// How a label of the interface lays out its text, and how much room it needs to show all of it: as many
// lines as whole font heights fit into its height; JUCE's fitted text where that shows it all, otherwise,
// with room for two lines or more, lines filled one after the other, a word wider than the line broken
// at its edge.
namespace textFit
{

// The glyphs of the text in that area, as BrovanelleLook draws a label's text.
juce::GlyphArrangement arrange(const juce::String& text, const juce::Font& font,
                               juce::Justification justification, juce::Rectangle<float> area,
                               float minimumHorizontalScale);

// True when a text area of that size draws every character of the text, inside the area, nothing squeezed.
bool showsWholeText(const juce::String& text, const juce::Font& font, juce::Justification justification,
                    int width, int height);

// The smallest of minimumHeight, minimumHeight + lineHeight, ... (at most maxExtraLines steps up) at
// which the whole text shows; the last of them when none does.
int heightToShow(const juce::String& text, const juce::Font& font, juce::Justification justification,
                 int width, int minimumHeight, int lineHeight);

inline constexpr int maxExtraLines = 8;

} // namespace textFit
