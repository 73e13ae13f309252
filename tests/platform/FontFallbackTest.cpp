// The font fallback against the fonts installed here: DejaVu Sans (the interface's typeface) and Droid
// Sans Fallback (a CJK face), both installed by the setup script.
#include "platform/FontFallback.h"

#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>

namespace brovanelle::platform
{
namespace
{

TEST(FontFallback, KnowsWhatTheFamilyHasAndLinksAFaceForWhatItLacks)
{
    // A character can be in the family, in another face, or in neither. The last row covers the
    // third kind, where faceFor must answer with nothing instead of naming a face that cannot draw
    // it.
    const struct
    {
        const char* name;
        char32_t character;
        bool familyHas;
        bool linked; // another face draws it
    } cases[] = {
        {"Latin letter", U'K', true, false},
        {"umlaut", U'\u00FC', true, false},
        {"sharp s", U'\u00DF', true, false},
        {"middle dot of the interface's texts", U'\u00B7', true, false},
        {"arrow of the interface's texts", U'\u2192', true, false},
        {"Cyrillic", U'\u0416', true, false},
        {"kanji", U'\u97F3', false, true},
        {"another kanji", U'\u697D', false, true},
        {"katakana", U'\u30B9', false, true},
        {"hiragana", U'\u306E', false, true},
        {"private use, in no font", U'\U0010FFFD', false, false},
    };
    for (const bool bold : {false, true})
    {
        const auto fallback = makeFontFallback("DejaVu Sans", bold);
        for (const auto& c : cases)
        {
            const std::string name = std::string(c.name) + (bold ? ", bold" : "");
            EXPECT_EQ(fallback->familyHas(c.character), c.familyHas) << name;
            if (c.familyHas)
                continue;
            const auto face = fallback->faceFor(c.character);
            // An ASSERT leaves the test at once, so one wrong answer here also ends the remaining
            // rows and the bold round.
            ASSERT_EQ(face.has_value(), c.linked) << name;
            if (face)
            {
                EXPECT_NE(face->family, "DejaVu Sans") << name;
                EXPECT_FALSE(face->family.empty()) << name;
            }
            // Two empty optionals compare equal, so this also holds "no face" to the same answer
            // on a second request.
            EXPECT_EQ(fallback->faceFor(c.character), face) << name << ": asked again";
        }
    }
}

TEST(FontFallback, LinksAFaceThatFontconfigListsForTheCharacter)
{
    // The fallback is a temporary that is gone after this statement; only the returned face is
    // kept.
    const auto face = makeFontFallback("DejaVu Sans", false)->faceFor(U'\u97F3');
    ASSERT_TRUE(face.has_value());
    // Fontconfig's own tool serves as the second opinion; 97f3 is the same character in
    // hexadecimal. A substring search is enough because a line may list several names of one
    // family.
    const auto families = brovanelle::test::runCommand("fc-list ':charset=97f3' family");
    EXPECT_NE(families.find(face->family), std::string::npos) << face->family << " not among\n" << families;
}

TEST(FontFallback, AFamilyThatIsNotInstalledHasNothingOfItsOwn)
{
    // Fontconfig normally substitutes another font for an unknown name. The substitute's
    // characters must not count as the family's own.
    const auto fallback = makeFontFallback("No Such Family Brovanelle", false);
    EXPECT_FALSE(fallback->familyHas(U'K'));
    EXPECT_TRUE(fallback->faceFor(U'K').has_value()) << "some installed face draws a Latin letter";
}

} // namespace
} // namespace brovanelle::platform
