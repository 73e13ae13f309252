// The font fallback through fontconfig: the fonts it sorts for the family, best first, and the first of
// them whose character set holds a character.
#include "platform/FontFallback.h"

#include <fontconfig/fontconfig.h>

#include <unordered_map>

namespace brovanelle::platform
{

namespace
{

std::string stringOf(FcPattern* font, const char* object)
{
    FcChar8* value = nullptr;
    if (FcPatternGetString(font, object, 0, &value) != FcResultMatch || value == nullptr)
        return {};
    return reinterpret_cast<const char*>(value);
}

bool hasFamily(FcPattern* font, const std::string& family)
{
    FcChar8* value = nullptr;
    for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &value) == FcResultMatch; ++i)
        if (value != nullptr && family == reinterpret_cast<const char*>(value))
            return true;
    return false;
}

// Faces JUCE can draw: outlines, not bitmaps (colour emoji faces are bitmaps).
bool hasOutlines(FcPattern* font)
{
    FcBool outline = FcFalse;
    if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || outline == FcFalse)
        return false;
    FcBool colour = FcFalse;
    return FcPatternGetBool(font, FC_COLOR, 0, &colour) != FcResultMatch || colour == FcFalse;
}

bool holds(FcPattern* font, char32_t character)
{
    FcCharSet* characters = nullptr;
    return FcPatternGetCharSet(font, FC_CHARSET, 0, &characters) == FcResultMatch && characters != nullptr &&
           FcCharSetHasChar(characters, static_cast<FcChar32>(character)) == FcTrue;
}

class FontconfigFallback final : public FontFallback
{
public:
    FontconfigFallback(const std::string& familyName, bool bold) : family(familyName)
    {
        // A configuration of its own, not the process's current one: a host may change that one, and
        // fontconfig never frees it before the process ends.
        config = FcInitLoadConfigAndFonts();
        if (config == nullptr)
            return;
        FcPattern* pattern = FcPatternCreate();
        if (pattern == nullptr)
            return;
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        // Trimmed: a font that adds no character to those before it is left out.
        sorted = FcFontSort(config, pattern, FcTrue, nullptr, &result);
        FcPatternDestroy(pattern);
        if (sorted == nullptr)
            return;
        for (int i = 0; i < sorted->nfont; ++i)
            if (hasFamily(sorted->fonts[i], family))
            {
                own = sorted->fonts[i];
                break;
            }
    }

    ~FontconfigFallback() override
    {
        if (sorted != nullptr)
            FcFontSetDestroy(sorted);
        if (config != nullptr)
            FcConfigDestroy(config);
    }

    bool familyHas(char32_t character) override
    {
        // Without the configuration nothing else could draw the character either.
        if (sorted == nullptr)
            return true;
        return own != nullptr && holds(own, character);
    }

    std::optional<FontFaceName> faceFor(char32_t character) override
    {
        if (sorted == nullptr)
            return std::nullopt;
        const auto known = chosen.find(character);
        const int index = known != chosen.end() ? known->second : choose(character);
        if (index < 0)
            return std::nullopt;
        FcPattern* font = sorted->fonts[index];
        return FontFaceName{stringOf(font, FC_FAMILY), stringOf(font, FC_STYLE)};
    }

private:
    int choose(char32_t character)
    {
        int index = -1;
        for (int i = 0; i < sorted->nfont && index < 0; ++i)
        {
            FcPattern* font = sorted->fonts[i];
            if (font != own && !hasFamily(font, family) && hasOutlines(font) && holds(font, character))
                index = i;
        }
        chosen.emplace(character, index);
        return index;
    }

    const std::string family;
    FcConfig* config = nullptr;
    FcFontSet* sorted = nullptr;
    FcPattern* own = nullptr;                 // inside `sorted`; null when the family is not installed
    std::unordered_map<char32_t, int> chosen; // index into `sorted`, -1 for none
};

} // namespace

std::unique_ptr<FontFallback> makeFontFallback(const std::string& family, bool bold)
{
    return std::make_unique<FontconfigFallback>(family, bold);
}

} // namespace brovanelle::platform
