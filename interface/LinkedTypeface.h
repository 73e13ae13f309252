#pragma once

#include "platform/FontFallback.h"

#include <juce_graphics/juce_graphics.h>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

// The typeface of text that comes from outside the program (the computer's and the phones' names, device
// names, error texts): the interface's own typeface, and for each character it lacks the face that the
// system's font configuration picks for it, as Windows links fonts. What the own typeface has is drawn,
// measured and kerned exactly as the own typeface alone would do it; a linked face's glyph takes the
// line's height as JUCE scales every face, and the line keeps the own typeface's ascent and descent.
//
// Glyph numbers are the own typeface's for its characters; a linked face's are moved above the Unicode
// range by that face's number, which stays the same for the whole process (JUCE caches rendered glyphs by
// font and glyph number, not by typeface). Any thread; the lookups take the typeface's own lock.
class LinkedTypeface final : public juce::Typeface
{
public:
    LinkedTypeface(juce::Typeface::Ptr own, std::unique_ptr<brovanelle::platform::FontFallback> fallback);

    float getAscent() const override;
    float getDescent() const override;
    float getHeightToPointsFactor() const override;
    float getStringWidth(const juce::String& text) override;
    void getGlyphPositions(const juce::String& text, juce::Array<int>& glyphs,
                           juce::Array<float>& xOffsets) override;
    bool getOutlineForGlyph(int glyphNumber, juce::Path& path) override;
    juce::EdgeTable* getEdgeTableForGlyph(int glyphNumber, const juce::AffineTransform& transform,
                                          float fontHeight) override;
    bool isHinted() const override;

    // The face that draws the character: the own typeface, or a linked face.
    juce::Typeface::Ptr typefaceFor(juce::juce_wchar character);

private:
    // The process-wide number of the face that draws the character, 0 for the own typeface.
    int faceNumberFor(juce::juce_wchar character);
    juce::Typeface::Ptr typefaceNumbered(int faceNumber);

    const juce::Typeface::Ptr own;
    std::mutex mutex; // guards everything below
    const std::unique_ptr<brovanelle::platform::FontFallback> fallback;
    std::unordered_map<juce::juce_wchar, int> faceOfCharacter;
    std::map<int, juce::Typeface::Ptr> linked; // by face number
};

// A font of that height in the interface's typeface, linked as above, for text from outside the program.
// Where the interface's typeface is not installed, JUCE's default font of that height.
juce::Font linkedFont(float height, bool bold = false);
