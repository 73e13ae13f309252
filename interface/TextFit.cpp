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

// True when the glyphs are every character of the text, inside the area.
bool holdsWholeText(juce::GlyphArrangement& glyphs, const juce::String& text, juce::Rectangle<float> area)
{
    juce::String drawn;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        if (!glyphs.getGlyph(i).isWhitespace())
            drawn += glyphs.getGlyph(i).getCharacter();
    if (drawn != withoutWhiteSpace(text))
        return false;

    constexpr float tolerance = 0.5f;
    const auto box = glyphs.getBoundingBox(0, -1, false);
    return box.getX() >= area.getX() - tolerance && box.getY() >= area.getY() - tolerance &&
           box.getRight() <= area.getRight() + tolerance && box.getBottom() <= area.getBottom() + tolerance;
}
} // namespace

juce::GlyphArrangement arrange(const juce::String& text, const juce::Font& font,
                               juce::Justification justification, juce::Rectangle<float> area,
                               float minimumHorizontalScale)
{
    if (text.isEmpty())
        return {};
    // What Graphics::drawFittedText does for a label's text area.
    const int maximumLines = std::max(1, static_cast<int>(area.getHeight() / font.getHeight()));
    juce::GlyphArrangement fitted;
    fitted.addFittedText(font, text, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                         justification, maximumLines, minimumHorizontalScale);
    if (maximumLines < 2 || holdsWholeText(fitted, text, area))
        return fitted;

    // JUCE balances the lines it splits a text into and gives the last one whatever is left, cut with an
    // ellipsis, however much room is below it: a long path in an error text is lost that way. Here the
    // lines fill up one after the other instead, and a word wider than the line breaks at its edge.
    juce::GlyphArrangement wrapped;
    wrapped.addJustifiedText(font, text, area.getX(), area.getY(), area.getWidth(),
                             justification.getOnlyHorizontalFlags());
    const auto box = wrapped.getBoundingBox(0, -1, false);
    float dy = area.getY() - box.getY();
    if (justification.testFlags(juce::Justification::verticallyCentred))
        dy += (area.getHeight() - box.getHeight()) * 0.5f;
    else if (justification.testFlags(juce::Justification::bottom))
        dy += area.getHeight() - box.getHeight();
    wrapped.moveRangeOfGlyphs(0, -1, 0.0f, dy);
    return wrapped;
}

bool showsWholeText(const juce::String& text, const juce::Font& font, juce::Justification justification,
                    int width, int height)
{
    if (withoutWhiteSpace(text).isEmpty())
        return true;
    if (width <= 0 || height <= 0)
        return false;
    const juce::Rectangle<float> area(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    auto glyphs = arrange(text, font, justification, area, 1.0f);
    return holdsWholeText(glyphs, text, area);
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
