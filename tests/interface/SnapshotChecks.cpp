#include "tests/interface/SnapshotChecks.h"

#include "tests/interface/InterfaceTestSupport.h"

#include "interface/TextFit.h"

#include <algorithm>
#include <cstdlib>

namespace brovanelle::test
{

namespace
{
juce::String hex(juce::Colour colour)
{
    return "#" + colour.toDisplayString(true);
}

int distance(juce::Colour a, juce::Colour b)
{
    return std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                     std::abs(a.getBlue() - b.getBlue())});
}
} // namespace

juce::Image snapshotImage(juce::Component& component, const std::string& name, float scale)
{
    const auto path = saveSnapshot(component, name, scale);
    if (path.empty())
    {
        ADD_FAILURE() << "snapshot " << name << " not written";
        return {};
    }
    const auto image = juce::ImageFileFormat::loadFrom(juce::File(path));
    if (!image.isValid())
        ADD_FAILURE() << "snapshot " << name << " not readable";
    return image;
}

juce::Colour over(juce::Colour top, juce::Colour bottom)
{
    return bottom.overlaidWith(top);
}

::testing::AssertionResult pixelIs(const juce::Image& image, juce::Point<float> at, juce::Colour expected,
                                   int tolerance, float scale)
{
    const int x = static_cast<int>(at.x * scale);
    const int y = static_cast<int>(at.y * scale);
    if (!image.isValid() || x < 0 || y < 0 || x >= image.getWidth() || y >= image.getHeight())
        return ::testing::AssertionFailure() << "(" << at.x << ", " << at.y << ") is outside the snapshot";
    const auto seen = image.getPixelAt(x, y);
    if (distance(seen, expected) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "at (" << at.x << ", " << at.y << "): " << hex(seen) << ", not " << hex(expected);
}

::testing::AssertionResult areaShows(const juce::Image& image, juce::Rectangle<float> area,
                                     juce::Colour expected, int tolerance, float scale)
{
    const auto pixels = (area * scale).getSmallestIntegerContainer().getIntersection(image.getBounds());
    int closest = 256;
    for (int y = pixels.getY(); y < pixels.getBottom(); ++y)
        for (int x = pixels.getX(); x < pixels.getRight(); ++x)
            closest = std::min(closest, distance(image.getPixelAt(x, y), expected));
    if (closest <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no pixel like " << hex(expected) << " in (" << area.getX() << ", " << area.getY() << ", "
           << area.getWidth() << ", " << area.getHeight() << "); the closest is " << closest << " off";
}

juce::Rectangle<float> labelGlyphArea(const juce::Label& label, juce::juce_wchar character,
                                      const juce::Component& root)
{
    const auto area = label.getBorderSize().subtractedFrom(label.getLocalBounds()).toFloat();
    auto glyphs = textFit::arrange(label.getText(), label.getFont(), label.getJustificationType(), area,
                                   label.getMinimumHorizontalScale());
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        if (glyphs.getGlyph(i).getCharacter() == character)
            return root.getLocalArea(&label, glyphs.getGlyph(i).getBounds());
    ADD_FAILURE() << "no glyph for U+" << juce::String::toHexString(static_cast<int>(character)) << " in "
                  << label.getText();
    return {};
}

juce::Rectangle<float> fieldGlyphArea(const juce::TextEditor& field, juce::juce_wchar character,
                                      const juce::Component& root)
{
    const int index = field.getText().indexOfChar(character);
    if (index < 0)
    {
        ADD_FAILURE() << "no U+" << juce::String::toHexString(static_cast<int>(character)) << " in "
                      << field.getText();
        return {};
    }
    return root.getLocalArea(&field, field.getTextBounds({index, index + 1}).getBounds().toFloat());
}

juce::Path drawnGlyphOutline(juce::Component& root, juce::Rectangle<float> area)
{
    RecordingContext context;
    {
        juce::Graphics g(context);
        root.paintEntireComponent(g, true);
    }
    juce::Path outline;
    for (const auto& glyph : context.drawnGlyphs)
        if (area.expanded(0.5f).contains(glyph.at))
        {
            glyph.font.getTypefacePtr()->getOutlineForGlyph(glyph.number, outline);
            break;
        }
    return outline;
}

} // namespace brovanelle::test
