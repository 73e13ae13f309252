#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brovanelle::platform
{

// A face of an installed font, by the family and style names its font file gives it.
struct FontFaceName
{
    std::string family;
    std::string style;

    bool operator==(const FontFaceName& other) const
    {
        return family == other.family && style == other.style;
    }
};

// Which installed faces draw the characters a font family lacks: for each such character the face the
// system's font configuration prefers for that family, as Windows' font linking does. Only faces with
// outlines count (bitmap and colour-bitmap faces are left out). Not thread-safe: one caller at a time.
class FontFallback
{
public:
    virtual ~FontFallback() = default;

    // True when the family's own face (in this weight) has a glyph for the character.
    virtual bool familyHas(char32_t character) = 0;

    // The face that draws a character the family lacks; nothing when no installed face has it (then the
    // family's own missing-glyph box is all there is).
    virtual std::optional<FontFaceName> faceFor(char32_t character) = 0;
};

// The fallback of that family in its plain or bold weight. When the font configuration cannot be read,
// one for which the family has every character and no other face exists.
std::unique_ptr<FontFallback> makeFontFallback(const std::string& family, bool bold);

} // namespace brovanelle::platform
