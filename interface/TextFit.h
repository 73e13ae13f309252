#pragma once

#include <juce_graphics/juce_graphics.h>

// How much room a label needs to show all of its text, measured the way JUCE's label draws it: as many
// lines as whole font heights fit into its height, nothing squeezed, the rest cut with an ellipsis.
namespace textFit
{

// True when a text area of that size draws every character of the text, inside the area.
bool showsWholeText(const juce::String& text, const juce::Font& font, juce::Justification justification,
                    int width, int height);

// The smallest of minimumHeight, minimumHeight + lineHeight, ... (at most maxExtraLines steps up) at
// which the whole text shows; the last of them when none does.
int heightToShow(const juce::String& text, const juce::Font& font, juce::Justification justification,
                 int width, int minimumHeight, int lineHeight);

inline constexpr int maxExtraLines = 8;

} // namespace textFit
