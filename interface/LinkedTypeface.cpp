#include "interface/LinkedTypeface.h"

#include "interface/BrovanelleLook.h"

#include <optional>
#include <vector>

using brovanelle::platform::FontFaceName;

namespace
{
// A linked face's glyph numbers start at its number times this, above every Unicode code point (the
// own typeface numbers its glyphs by their characters).
constexpr int faceStride = 0x200000;
constexpr int maxFaces = 1000; // so that every glyph number fits an int

std::mutex faceRegistryMutex;
std::vector<FontFaceName> faceRegistry; // face number n is entry n - 1; guarded by faceRegistryMutex

// The process-wide number of a face, given when it is first linked; 0 once the numbers are used up.
int faceNumberOf(const FontFaceName& face)
{
    const std::lock_guard<std::mutex> hold(faceRegistryMutex);
    for (std::size_t i = 0; i < faceRegistry.size(); ++i)
        if (faceRegistry[i] == face)
            return static_cast<int>(i) + 1;
    if (faceRegistry.size() + 1 >= static_cast<std::size_t>(maxFaces))
        return 0;
    faceRegistry.push_back(face);
    return static_cast<int>(faceRegistry.size());
}

std::optional<FontFaceName> faceNumbered(int number)
{
    const std::lock_guard<std::mutex> hold(faceRegistryMutex);
    if (number < 1 || number > static_cast<int>(faceRegistry.size()))
        return std::nullopt;
    return faceRegistry[static_cast<std::size_t>(number - 1)];
}

bool juceKnowsFamily(const juce::String& family)
{
    static const juce::StringArray families = juce::Font::findAllTypefaceNames();
    return families.contains(family);
}

juce::Typeface::Ptr makeLinkedTypeface(bool bold)
{
    const juce::String family(BrovanelleLook::typefaceName);
    if (!juceKnowsFamily(family))
        return nullptr;
    juce::Typeface::Ptr own =
        juce::Font(family, 12.0f, bold ? juce::Font::bold : juce::Font::plain).getTypefacePtr();
    if (own == nullptr)
        return nullptr;
    return new LinkedTypeface(own, brovanelle::platform::makeFontFallback(family.toStdString(), bold));
}
} // namespace

LinkedTypeface::LinkedTypeface(juce::Typeface::Ptr ownTypeface,
                               std::unique_ptr<brovanelle::platform::FontFallback> fontFallback)
    : juce::Typeface(ownTypeface->getName(), ownTypeface->getStyle()), own(std::move(ownTypeface)),
      fallback(std::move(fontFallback))
{
}

float LinkedTypeface::getAscent() const
{
    return own->getAscent();
}

float LinkedTypeface::getDescent() const
{
    return own->getDescent();
}

float LinkedTypeface::getHeightToPointsFactor() const
{
    return own->getHeightToPointsFactor();
}

bool LinkedTypeface::isHinted() const
{
    return own->isHinted();
}

int LinkedTypeface::faceNumberFor(juce::juce_wchar character)
{
    // Line breaks, tabs and other controls are no face's business: the own typeface spaces them.
    if (character < 0x20 || (character >= 0x7F && character < 0xA0))
        return 0;
    const std::lock_guard<std::mutex> hold(mutex);
    if (const auto known = faceOfCharacter.find(character); known != faceOfCharacter.end())
        return known->second;
    int number = 0;
    const auto c = static_cast<char32_t>(character);
    if (!fallback->familyHas(c))
        if (const auto face = fallback->faceFor(c);
            face && juceKnowsFamily(juce::String::fromUTF8(face->family.c_str())))
            number = faceNumberOf(*face);
    faceOfCharacter.emplace(character, number);
    return number;
}

juce::Typeface::Ptr LinkedTypeface::typefaceNumbered(int faceNumber)
{
    if (faceNumber == 0)
        return own;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (const auto found = linked.find(faceNumber); found != linked.end())
            return found->second;
    }
    juce::Typeface::Ptr typeface;
    if (const auto face = faceNumbered(faceNumber))
        typeface = juce::Font(juce::String::fromUTF8(face->family.c_str()),
                              juce::String::fromUTF8(face->style.c_str()), 12.0f)
                       .getTypefacePtr();
    const std::lock_guard<std::mutex> hold(mutex);
    return linked.emplace(faceNumber, typeface).first->second;
}

juce::Typeface::Ptr LinkedTypeface::typefaceFor(juce::juce_wchar character)
{
    auto typeface = typefaceNumbered(faceNumberFor(character));
    return typeface != nullptr ? typeface : own;
}

void LinkedTypeface::getGlyphPositions(const juce::String& text, juce::Array<int>& glyphs,
                                       juce::Array<float>& xOffsets)
{
    xOffsets.add(0.0f);
    float x = 0.0f;
    // Runs of characters drawn by the same face, each laid out by that face (kerning within the run).
    for (auto start = text.getCharPointer(); !start.isEmpty();)
    {
        int number = faceNumberFor(*start);
        auto end = start;
        int count = 0;
        while (!end.isEmpty() && faceNumberFor(*end) == number)
        {
            ++end;
            ++count;
        }
        auto typeface = typefaceNumbered(number);
        if (typeface == nullptr)
        {
            typeface = own;
            number = 0;
        }
        juce::Array<int> runGlyphs;
        juce::Array<float> runOffsets;
        typeface->getGlyphPositions(juce::String(start, end), runGlyphs, runOffsets);
        // One glyph per character, as JUCE's text layout expects.
        for (int i = 0; i < count; ++i)
        {
            const int glyph = i < runGlyphs.size() ? runGlyphs[i] : 0;
            glyphs.add(number == 0 ? glyph : number * faceStride + glyph);
            xOffsets.add(x + (i + 1 < runOffsets.size() ? runOffsets[i + 1] : runOffsets.getLast()));
        }
        x = xOffsets.getLast();
        start = end;
    }
}

float LinkedTypeface::getStringWidth(const juce::String& text)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    getGlyphPositions(text, glyphs, offsets);
    return offsets.getLast();
}

bool LinkedTypeface::getOutlineForGlyph(int glyphNumber, juce::Path& path)
{
    if (glyphNumber < faceStride)
        return own->getOutlineForGlyph(glyphNumber, path);
    const auto typeface = typefaceNumbered(glyphNumber / faceStride);
    return typeface != nullptr && typeface->getOutlineForGlyph(glyphNumber % faceStride, path);
}

juce::EdgeTable* LinkedTypeface::getEdgeTableForGlyph(int glyphNumber, const juce::AffineTransform& transform,
                                                      float fontHeight)
{
    // The own glyphs exactly as the own typeface renders them; a linked glyph hinted to this line's
    // heights, which the base measures on the own glyphs.
    if (glyphNumber < faceStride)
        return own->getEdgeTableForGlyph(glyphNumber, transform, fontHeight);
    return juce::Typeface::getEdgeTableForGlyph(glyphNumber, transform, fontHeight);
}

juce::Font linkedFont(float height, bool bold)
{
    static const juce::Typeface::Ptr plainFace = makeLinkedTypeface(false);
    static const juce::Typeface::Ptr boldFace = makeLinkedTypeface(true);
    const auto& typeface = bold ? boldFace : plainFace;
    if (typeface == nullptr)
        return juce::Font(height, bold ? juce::Font::bold : juce::Font::plain);
    return juce::Font(typeface).withHeight(height);
}
