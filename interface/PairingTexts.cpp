/*
 * Builds the pairing panel's texts with functions that keep no state. Names go through phoneName,
 * which makes them printable before they join a sentence. For the approval card the fixed words
 * are measured first, and the name alone is cut to the width that remains.
 */
#include "interface/PairingTexts.h"

#include "engine/server/PrintableText.h"

namespace pairingTexts
{

juce::String utf8(const char* text)
{
    return juce::String::fromUTF8(text);
}

juce::String phoneName(const std::string& bytes)
{
    const std::string printable = brovanelle::printableText(bytes);
    return juce::String::fromUTF8(printable.data(), static_cast<int>(printable.size()));
}

juce::String codeText(const std::string& code)
{
    const juce::String text = juce::String::fromUTF8(code.data(), static_cast<int>(code.size()));
    return text.substring(0, 3) + " " + text.substring(3);
}

juce::String expiryText(double secondsLeft)
{
    // The cast drops the fraction: 5.2 becomes 5, shown as 0:05.
    const auto seconds = static_cast<int>(secondsLeft);
    // Only the numbers go through formatted(), which reads its format as Latin-1, not UTF-8.
    return "Expires in " + juce::String::formatted("%d:%02d", seconds / 60, seconds % 60) +
           utf8(" \xC2\xB7 each code works once");
}

float textWidth(const juce::String& text, const juce::Font& font)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, text, 0.0f, 0.0f);
    // The -1 takes in all glyphs, and true counts white space as well.
    return glyphs.getBoundingBox(0, -1, true).getWidth();
}

juce::String elided(const juce::String& text, const juce::Font& font, float width)
{
    if (textWidth(text, font) < width)
        return text;
    const juce::String ellipsis = utf8("\xE2\x80\xA6");
    // The longest start of the text that fits with the ellipsis after it.
    int fits = 0;
    // Halves the range between a length known to fit, or 0, and one known to be too long. With 10
    // characters of which 6 fit, it tries 5, 7 and 6, then stops at 6. If not even one character
    // fits, only the ellipsis is returned.
    int tooLong = text.length();
    while (tooLong - fits > 1)
    {
        const int middle = (fits + tooLong) / 2;
        if (textWidth(text.substring(0, middle) + ellipsis, font) < width)
            fits = middle;
        else
            tooLong = middle;
    }
    return text.substring(0, fits).trimEnd() + ellipsis;
}

juce::String requestText(const std::string& nameBytes, const std::string& checkCode, const juce::Font& font,
                         float width)
{
    const juce::String open = utf8("\xE2\x80\x9C");
    const juce::String close = utf8("\xE2\x80\x9D wants to pair.");
    // A little under the width, so that the label's own wrapping never breaks the name's line.
    const float nameWidth = width - textWidth(open + close, font) - 2.0f;
    const juce::String name = elided(phoneName(nameBytes), font, nameWidth);
    return open + name + close + "\n" + "Pair only if the phone shows " +
           juce::String::fromUTF8(checkCode.data(), static_cast<int>(checkCode.size())) + ".";
}

juce::String pairedText(const std::string& nameBytes)
{
    const juce::String name = nameBytes.empty() ? juce::String("Your phone") : phoneName(nameBytes);
    return utf8("\xE2\x80\x9C") + name + utf8("\xE2\x80\x9D is paired. Tap Listen on the phone.");
}

} // namespace pairingTexts
