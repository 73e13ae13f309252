#include "interface/TextFit.h"

#include <algorithm>

namespace textFit
{

namespace
{
juce::String withoutWhiteSpace(const juce::String& text)
{
    juce::String kept;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
        if (!juce::CharacterFunctions::isWhitespace(*p))
            kept += *p;
    return kept;
}
} // namespace

bool showsWholeText(const juce::String& text, const juce::Font& font, juce::Justification justification,
                    int width, int height)
{
    const auto expected = withoutWhiteSpace(text);
    if (expected.isEmpty())
        return true;
    if (width <= 0 || height <= 0)
        return false;

    // What Graphics::drawFittedText does for a label's text area.
    const int maximumLines = std::max(1, static_cast<int>(static_cast<float>(height) / font.getHeight()));
    juce::GlyphArrangement glyphs;
    glyphs.addFittedText(font, text, 0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height),
                         justification, maximumLines, 1.0f);

    juce::String drawn;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        if (!glyphs.getGlyph(i).isWhitespace())
            drawn += glyphs.getGlyph(i).getCharacter();
    if (drawn != expected)
        return false;

    constexpr float tolerance = 0.5f;
    const auto box = glyphs.getBoundingBox(0, -1, false);
    return box.getX() >= -tolerance && box.getY() >= -tolerance &&
           box.getRight() <= static_cast<float>(width) + tolerance &&
           box.getBottom() <= static_cast<float>(height) + tolerance;
}

int heightToShow(const juce::String& text, const juce::Font& font, juce::Justification justification,
                 int width, int minimumHeight, int lineHeight)
{
    for (int extra = 0;; ++extra)
    {
        const int height = minimumHeight + extra * lineHeight;
        if (extra == maxExtraLines || showsWholeText(text, font, justification, width, height))
            return height;
    }
}

} // namespace textFit
