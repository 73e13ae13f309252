#pragma once

#include <juce_graphics/juce_graphics.h>

#include <string>

// The texts the pairing panel builds from the engine's status and the paired-device list.
namespace pairingTexts
{

// A literal of this source (UTF-8) as a JUCE string.
juce::String utf8(const char* text);

// A phone's name as it arrived (raw bytes): valid UTF-8 is kept, control characters and invalid bytes
// become U+FFFD, so that a name can neither break a line nor carry broken text.
juce::String phoneName(const std::string& bytes);

// "123 456": the first three characters of the code, a space, the rest.
juce::String codeText(const std::string& code);

// "Expires in 1:15 · each code works once" for 75.9 seconds left (whole seconds, cut).
juce::String expiryText(double secondsLeft);

// The width of a text on one line in a font (its glyphs' bounding box).
float textWidth(const juce::String& text, const juce::Font& font);

// The text cut at the end and ended by "…" so that it fits on one line of that width in that font;
// the text itself when it fits.
juce::String elided(const juce::String& text, const juce::Font& font, float width);

// The approval card's two lines: the phone's name (made printable and cut so that its line fits the
// width), then the check code on a line of its own that no name can reach.
juce::String requestText(const std::string& nameBytes, const std::string& checkCode, const juce::Font& font,
                         float width);

// "“Anna” is paired. Tap Listen on the phone.", or “Your phone” when the name is empty.
juce::String pairedText(const std::string& nameBytes);

} // namespace pairingTexts
