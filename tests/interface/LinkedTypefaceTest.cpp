// The typeface of outside text: the interface's own typeface for what it has, exactly as before, and the
// face fontconfig picks for what it lacks (here Droid Sans Fallback, installed by the setup script).
#include "interface/LinkedTypeface.h"
#include "interface/BrovanelleLook.h"
#include "interface/PairingTexts.h"

#include <gtest/gtest.h>

using pairingTexts::utf8;

namespace
{

// The look is a member, so it exists before a test body creates its first font, and the plain
// fonts used for comparison resolve to the interface's own typeface.
class LinkedTypefaceTest : public ::testing::Test
{
protected:
    BrovanelleLook look; // names DejaVu Sans as JUCE's default sans-serif typeface

    // A glyph without ink, such as a space, gives an empty path; the tests that need ink check for
    // that themselves.
    static juce::Path outline(juce::Typeface& typeface, int glyph)
    {
        juce::Path path;
        typeface.getOutlineForGlyph(glyph, path);
        return path;
    }

    // The glyph the typeface gives a single character.
    static int glyphOf(juce::Typeface& typeface, const juce::String& character)
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        typeface.getGlyphPositions(character, glyphs, offsets);
        // The result is -1 when the typeface returns no glyph at all, which is not the same as the
        // missing-glyph box: that box has a number and an outline of its own.
        return glyphs.isEmpty() ? -1 : glyphs.getFirst();
    }
};

TEST_F(LinkedTypefaceTest, TheProgramsOwnTextsKeepTheirGlyphsPlacesAndShapes)
{
    // Some literals are split because a hex escape takes in every hex digit after it: without the
    // break, the "c" of "che" would become part of \xBC.
    const char* texts[] = {
        "Start Sharing",
        "Encrypted \xC2\xB7 paired phones only",
        "\xE2\x9C\x93 Paired",
        "Get the iPhone app \xE2\x86\x92",
        "Pair phone\xE2\x80\xA6",
        "\xE2\x80\x9CK\xC3\xBC"
        "che-Stra\xC3\x9F"
        "e\xE2\x80\x9D is paired. Tap Listen on the phone.",
        "\xE2\x97\x8F Anna \xC2\xB7 listening \xC2\xB7 12 ms\n\xE2\x80\xA2 \xE2\x80\x94 AVAWTo",
    };
    for (const bool bold : {false, true})
    {
        const juce::Font own(14.0f, bold ? juce::Font::bold : juce::Font::plain);
        const auto linked = linkedFont(14.0f, bold);
        // Without this check a plain font returned by linkedFont would pass everything below, as
        // the own typeface would be compared with itself.
        ASSERT_NE(dynamic_cast<LinkedTypeface*>(linked.getTypefacePtr().get()), nullptr);
        EXPECT_EQ(linked.getTypefaceName(), BrovanelleLook::typefaceName);
        EXPECT_EQ(linked.isBold(), bold);
        EXPECT_FLOAT_EQ(linked.getAscent(), own.getAscent());
        EXPECT_FLOAT_EQ(linked.getDescent(), own.getDescent());
        for (const char* text : texts)
        {
            juce::Array<int> ownGlyphs, linkedGlyphs;
            juce::Array<float> ownOffsets, linkedOffsets;
            own.getGlyphPositions(utf8(text), ownGlyphs, ownOffsets);
            linked.getGlyphPositions(utf8(text), linkedGlyphs, linkedOffsets);
            EXPECT_EQ(linkedGlyphs, ownGlyphs) << text;
            // Offsets are compared exactly, not within a tolerance, so even a tiny shift in
            // kerning such as that of "AVAWTo" fails.
            EXPECT_EQ(linkedOffsets, ownOffsets) << text << ": kerned and spaced as before";
            // The own typeface's glyph numbers are used on both sides, so the linked typeface must
            // keep those numbers for its own glyphs and not only draw the same shapes.
            for (const int glyph : ownGlyphs)
                EXPECT_TRUE(outline(*linked.getTypefacePtr(), glyph) == outline(*own.getTypefacePtr(), glyph))
                    << text;
        }
    }
}

TEST_F(LinkedTypefaceTest, CharactersTheOwnTypefaceLacksGetTheirOwnShapesFromALinkedFace)
{
    const auto own = juce::Font(14.0f).getTypefacePtr();
    const auto linked = linkedFont(14.0f).getTypefacePtr();
    auto* linking = dynamic_cast<LinkedTypeface*>(linked.get());
    ASSERT_NE(linking, nullptr);

    // The own typeface draws every one of them as the same missing-glyph box.
    const juce::String box = utf8("\xE9\x9F\xB3"); // 音
    const auto missing = outline(*own, glyphOf(*own, box));
    // An empty reference outline would make the later comparisons with the box meaningless.
    ASSERT_FALSE(missing.isEmpty());

    const char* characters[] = {"\xE9\x9F\xB3", "\xE6\xA5\xBD", "\xE3\x82\xB9", "\xE3\x81\xAE",
                                "\xE9\x9B\xBB"};
    std::vector<juce::Path> shapes;
    for (const char* character : characters)
    {
        const auto text = utf8(character);
        EXPECT_TRUE(outline(*own, glyphOf(*own, text)) == missing) << character << ": a box in the own face";
        EXPECT_NE(linking->typefaceFor(text[0])->getName(), BrovanelleLook::typefaceName) << character;
        const auto shape = outline(*linked, glyphOf(*linked, text));
        EXPECT_FALSE(shape.isEmpty()) << character;
        EXPECT_FALSE(shape == missing) << character << ": not the box";
        // Each shape is compared with all those before it, ten pairs for five characters, so one
        // substitute box shared by the linked face would be caught.
        for (const auto& other : shapes)
            EXPECT_FALSE(shape == other) << character << ": the same shape as another character";
        shapes.push_back(shape);
        // The limit is half the font height of 14, so a glyph given no width or a very narrow one
        // fails.
        EXPECT_GT(linkedFont(14.0f).getStringWidthFloat(text), 7.0f) << character << ": a wide glyph";
    }

    // A character that no installed face has stays the own typeface's box.
    const auto nowhere = juce::String::charToString(static_cast<juce::juce_wchar>(0x10FFFD));
    // With no face to link to, typefaceFor falls back to the own typeface, so the character still
    // draws something visible.
    EXPECT_EQ(linking->typefaceFor(nowhere[0])->getName(), BrovanelleLook::typefaceName);
    EXPECT_TRUE(outline(*linked, glyphOf(*linked, nowhere)) == missing);
}

TEST_F(LinkedTypefaceTest, AMixedNameIsLaidOutGlyphByGlyphInOneLine)
{
    const auto name = utf8("K\xC3\xBC"
                           "che-Stra\xC3\x9F"
                           "e-\xE9\x9F\xB3\xE6\xA5\xBD\xE3\x82\xB9\xE3\x82\xBF\xE3\x82\xB8\xE3\x82\xAA");
    // The first 13 characters, "Küche-Straße-", are in the own typeface; the six after them come
    // from a linked face, which makes 19 glyphs.
    const auto latin = name.substring(0, 13);
    const juce::Font own(12.0f);
    const auto linked = linkedFont(12.0f);

    juce::Array<int> glyphs, latinGlyphs;
    juce::Array<float> offsets, latinOffsets;
    linked.getGlyphPositions(name, glyphs, offsets);
    own.getGlyphPositions(latin, latinGlyphs, latinOffsets);
    ASSERT_EQ(glyphs.size(), name.length()) << "one glyph per character";
    // There is one offset more than there are glyphs, because the last one marks where the line
    // ends; the string width checked below equals it.
    ASSERT_EQ(offsets.size(), name.length() + 1);
    // Only the starts of the 13 Latin glyphs are compared; the offset after them, where the first
    // linked glyph begins, is left out.
    for (int i = 0; i < latin.length(); ++i)
        EXPECT_EQ(offsets[i], latinOffsets[i]) << "the Latin start as the own typeface places it";
    for (int i = 1; i < offsets.size(); ++i)
        EXPECT_GT(offsets[i], offsets[i - 1]) << "every glyph takes room";
    EXPECT_FLOAT_EQ(linked.getStringWidthFloat(name), offsets.getLast());

    // Drawn as JUCE draws a label's line: every glyph has ink, the CJK ones as tall as a capital.
    juce::GlyphArrangement line;
    line.addLineOfText(linked, name, 0.0f, 20.0f);
    ASSERT_EQ(line.getNumGlyphs(), name.length());
    const float capital = line.getBoundingBox(0, 1, false).getHeight();
    // Indices 13 to 18 are the linked glyphs. Their outlines are taken from the arranged line, so
    // this covers the path a drawn label takes and not only the typeface's answers.
    for (int i = 13; i < line.getNumGlyphs(); ++i)
    {
        juce::Path ink;
        line.getGlyph(i).createPath(ink);
        EXPECT_GT(ink.getBounds().getHeight(), 0.5f * capital) << i;
        EXPECT_LT(ink.getBounds().getHeight(), 1.6f * capital) << i;
    }
}

} // namespace
