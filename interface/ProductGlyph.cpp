/*
 * Fetches the embedded picture through JUCE's image cache, which can reuse an already decoded
 * image.
 */
#include "interface/ProductGlyph.h"

#include "ProductGlyphData.h"

juce::Image productGlyph()
{
    return juce::ImageCache::getFromMemory(ProductGlyphData::ProductGlyph_png,
                                           ProductGlyphData::ProductGlyph_pngSize);
}
