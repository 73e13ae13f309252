/*
 * Turns a rendered component into an image and compares chosen pixels of it with expected colours.
 * A test first gets its image from snapshotImage, then hands it to expectEditorPainted or
 * expectMeterLit together with the component that was rendered. Those two find named children,
 * turn their bounds into sample points, and leave the comparison to pixelIs and areaShows, which
 * multiply by the scale themselves. They pass no scale, so the image must have been made at the
 * default of 2. The glyph functions at the end work without an image: two say where a character
 * lies, and the third paints into a recording context to get the shape drawn there.
 */
#include "tests/interface/SnapshotChecks.h"

#include "tests/interface/InterfaceTestSupport.h"

#include "interface/Palette.h"
#include "interface/PeakMeter.h"
#include "interface/TextFit.h"

#include <algorithm>
#include <cstdlib>

namespace brovanelle::test
{

namespace
{
juce::String hex(juce::Colour colour)
{
    // The alpha digits are included, so an opaque colour reads like #FF081832.
    return "#" + colour.toDisplayString(true);
}

// The largest difference in red, green or blue, from 0 to 255; alpha is not compared. The channels
// are promoted to int before the subtraction, so a negative difference does not wrap.
int distance(juce::Colour a, juce::Colour b)
{
    return std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                     std::abs(a.getBlue() - b.getBlue())});
}
// A child of the editor shown in `shown`, and its bounds there.
juce::Rectangle<float> boundsIn(juce::Component& shown, const char* id)
{
    auto* child = findChild<juce::Component>(shown, id);
    if (child == nullptr)
    {
        // Not fatal: the caller goes on with an empty rectangle, so further failures may follow
        // this one.
        ADD_FAILURE() << "no " << id;
        return {};
    }
    return shown.getLocalArea(child, child->getLocalBounds()).toFloat();
}
} // namespace

juce::Image snapshotImage(juce::Component& component, const std::string& name, float scale)
{
    // An empty path is how saveSnapshot reports failure; an invalid image is then returned, which
    // pixelIs rejects.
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
    // The receiver is the background here, so the arguments swap places. With a top alpha of 0x26,
    // 38 of 255, about 15% of the result comes from the top colour.
    return bottom.overlaidWith(top);
}

::testing::AssertionResult pixelIs(const juce::Image& image, juce::Point<float> at, juce::Colour expected,
                                   int tolerance, float scale)
{
    const int x = static_cast<int>(at.x * scale);
    const int y = static_cast<int>(at.y * scale);
    // An invalid image ends here too, so a snapshot that could not be loaded fails the check
    // instead of being read.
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
    // Pixels that the area covers partly are included, and the part outside the image is cut off.
    const auto pixels = (area * scale).getSmallestIntegerContainer().getIntersection(image.getBounds());
    // One more than the largest possible distance, so an area without pixels fails and reports
    // 256.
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

void expectEditorPainted(const juce::Image& shot, juce::Component& shown, bool sharing,
                         const juce::String& badgeWord, juce::Colour badgeColour, const std::string& what)
{
    // The status child serves as an anchor: its parent is taken to be the editor, whether that is
    // `shown` or lies deeper inside it.
    auto* status = findChild<juce::Component>(shown, "status");
    ASSERT_NE(status, nullptr) << what;
    // The editor's fixed places, moved to where the editor lies in what is shown.
    const auto origin = shown.getLocalPoint(status->getParentComponent(), juce::Point<float>());
    const auto at = [&](float x, float y) { return origin + juce::Point<float>(x, y); };

    EXPECT_TRUE(pixelIs(shot, at(4.0f, 4.0f), palette::background)) << what << ": background";
    EXPECT_TRUE(pixelIs(shot, at(21.0f, 36.0f), juce::Colour(0xFF081832))) << what << ": icon tile";
    // boundsIn already answers in the coordinates of `shown`, so the origin is added to x alone;
    // adding it to y as well would count it twice.
    EXPECT_TRUE(pixelIs(shot, {origin.x + 210.0f, boundsIn(shown, "status").getY() - 7.0f}, palette::card))
        << what << ": status card";
    EXPECT_TRUE(pixelIs(shot, {origin.x + 25.0f, boundsIn(shown, "meter").getCentreY()}, palette::card))
        << what << ": meter card";

    // The pill is right-aligned at 402 and 30 pixels wider than its word; its dot sits 10 pixels in.
    EXPECT_TRUE(pixelIs(shot, at(398.0f, 36.0f),
                        over(badgeColour.withAlpha(static_cast<juce::uint8>(0x26)), palette::background)))
        << what << ": badge pill";
    // A word 40 pixels wide gives a pill 70 wide starting at 332. The dot is then sampled at
    // 345.5, which is 3.5 pixels past its left side.
    const float pillX = 402.0f - (juce::Font(11.0f, juce::Font::bold).getStringWidthFloat(badgeWord) + 30.0f);
    EXPECT_TRUE(pixelIs(shot, at(pillX + 13.5f, 36.0f), badgeColour, 10)) << what << ": badge dot";

    const auto button = boundsIn(shown, "startStop");
    const juce::Point<float> fill(button.getX() + 15.0f, button.getCentreY());
    const juce::Point<float> edge(button.getX(), button.getCentreY());
    // Takes 30% of the width off both sides, so a 200 pixel button is searched in its middle 80,
    // away from the outline and the rounded ends.
    const auto inside = button.reduced(button.getWidth() * 0.3f, 10.0f);
    if (sharing)
    {
        EXPECT_TRUE(pixelIs(shot, fill, palette::surface)) << what << ": Stop Sharing's fill";
        // The hairline is blended with the background first, because the snapshot holds the
        // finished mix.
        EXPECT_TRUE(pixelIs(shot, edge, over(palette::hairline, palette::background)))
            << what << ": Stop Sharing's outline";
        EXPECT_TRUE(areaShows(shot, inside, palette::text, 30)) << what << ": Stop Sharing's text";
    }
    else
    {
        EXPECT_TRUE(pixelIs(shot, fill, palette::accent)) << what << ": Start Sharing's fill";
        // Background is expected right at the button's left bound, so the accent fill has to begin
        // further in.
        EXPECT_TRUE(pixelIs(shot, edge, palette::background)) << what << ": Start Sharing has no outline";
        EXPECT_TRUE(areaShows(shot, inside, juce::Colours::black, 30)) << what << ": Start Sharing's text";
    }

    // The lock's body, left of the encrypted label's right-aligned text.
    const auto label = boundsIn(shown, "encrypted");
    // The middle dot is given as UTF-8 bytes, hence fromUTF8. Text and font must match the
    // label's, since the lock's place follows from this width.
    const float textWidth = juce::Font(11.0f).getStringWidthFloat(
        juce::String::fromUTF8("Encrypted \xC2\xB7 paired phones only"));
    // The lock starts 20 pixels left of the text: a label ending at 400 with text 180 wide puts it
    // at 200.
    const float lx = label.getRight() - textWidth - 20.0f;
    const float ly = label.getY() + label.getHeight() * 0.5f - 2.0f;
    EXPECT_TRUE(pixelIs(shot, {lx + 4.5f, ly + 4.0f}, palette::secondaryText, 10)) << what << ": lock";
    EXPECT_TRUE(pixelIs(shot, {lx + 4.5f, ly + 10.0f}, palette::background)) << what << ": below the lock";
}

void expectMeterLit(const juce::Image& shot, juce::Component& shown, int channel, const std::string& what)
{
    const auto meter = boundsIn(shown, "meter");
    // Channels count from 0 and their rows are 20 pixels apart, so channel 1 is sampled 26 pixels
    // below the meter's top.
    const juce::Point<float> at(meter.getX() + 40.0f,
                                meter.getY() + 6.0f + 20.0f * static_cast<float>(channel));
    EXPECT_TRUE(pixelIs(shot, at, juce::Colour(0xFF32CD32), 10)) << what << ": channel " << channel << " lit";
}

juce::Rectangle<float> labelGlyphArea(const juce::Label& label, juce::juce_wchar character,
                                      const juce::Component& root)
{
    const auto area = label.getBorderSize().subtractedFrom(label.getLocalBounds()).toFloat();
    // Arranges the text again with the label's own font, justification and minimum scale, inside
    // its border, so that squeezed text gives squeezed glyph bounds. The first glyph with the
    // character wins.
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
    // A range of one character, at its first occurrence in the field.
    return root.getLocalArea(&field, field.getTextBounds({index, index + 1}).getBounds().toFloat());
}

juce::Path drawnGlyphOutline(juce::Component& root, juce::Rectangle<float> area)
{
    RecordingContext context;
    {
        // The graphics object ends with this block, before the recorded glyphs are read.
        juce::Graphics g(context);
        root.paintEntireComponent(g, true);
    }
    juce::Path outline;
    // Half a pixel of slack keeps an origin on the area's border inside. The first match ends the
    // search, so the path holds a single glyph.
    for (const auto& glyph : context.drawnGlyphs)
        if (area.expanded(0.5f).contains(glyph.at))
        {
            glyph.font.getTypefacePtr()->getOutlineForGlyph(glyph.number, outline);
            break;
        }
    return outline;
}

} // namespace brovanelle::test
