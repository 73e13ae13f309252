/*
 * Gives the editor's buttons, text fields, combo boxes and labels a shared rounded, hairline-edged
 * look on top of JUCE's dark V4 scheme. The constructor fills in the palette colours and names the
 * typeface; JUCE then calls the drawing and font methods as it paints. Fields, combo boxes and
 * labels read most of their colours back through the component, so a colour set on a single
 * component wins over the one set here. The drawing methods keep nothing between calls.
 */
#include "interface/BrovanelleLook.h"

#include "interface/LinkedTypeface.h"
#include "interface/Palette.h"
#include "interface/TextFit.h"

#include <algorithm>

namespace
{
constexpr float fieldCorner = 8.0f;

// JUCE resolves every font through the default look-and-feel, not through a component's own, so the
// typeface is named there. Where the font is missing JUCE's own choice stays.
void useInterfaceTypeface(juce::LookAndFeel& look)
{
    // Looked up once per process, since listing the installed fonts is slow; a font installed
    // later is not noticed until a restart.
    static const bool available = juce::Font::findAllTypefaceNames().contains(BrovanelleLook::typefaceName);
    if (!available)
        return;
    look.setDefaultSansSerifTypefaceName(BrovanelleLook::typefaceName);
    // This changes the shared default look, so it also reaches components that never use this
    // class, and it outlives this object.
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName(BrovanelleLook::typefaceName);
}

juce::Rectangle<float> hairlineBounds(int width, int height)
{
    // A one pixel stroke is centred on its path, so the half pixel inset keeps it sharp and inside
    // the component: at width 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    return {0.5f, 0.5f, static_cast<float>(width) - 1.0f, static_cast<float>(height) - 1.0f};
}
} // namespace

BrovanelleLook::BrovanelleLook() : juce::LookAndFeel_V4(juce::LookAndFeel_V4::getDarkColourScheme())
{
    setColour(juce::TextButton::buttonColourId, palette::surface);
    setColour(juce::TextButton::textColourOffId, palette::text);
    setColour(juce::TextEditor::backgroundColourId, palette::background);
    setColour(juce::TextEditor::textColourId, palette::text);
    // The cast picks the overload that takes alpha as 0 to 255; 0x59 is 89, about 35 percent.
    setColour(juce::TextEditor::highlightColourId, palette::accent.withAlpha(static_cast<juce::uint8>(0x59)));
    setColour(juce::CaretComponent::caretColourId, palette::accent);
    setColour(juce::ComboBox::backgroundColourId, palette::background);
    setColour(juce::ComboBox::textColourId, palette::text);
    setColour(juce::PopupMenu::backgroundColourId, palette::surface);
    setColour(juce::PopupMenu::textColourId, palette::text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, palette::accent);
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colour(0xFF000000));
    setColour(juce::ToggleButton::textColourId, palette::secondaryText);
    setColour(juce::ToggleButton::tickColourId, palette::accent);
    useInterfaceTypeface(*this);
}

void BrovanelleLook::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                          const juce::Colour& backgroundColour,
                                          bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    auto colour = backgroundColour;
    if (shouldDrawButtonAsDown)
        colour = colour.brighter(0.08f);
    else if (shouldDrawButtonAsHighlighted)
        colour = colour.brighter(0.05f);

    // Clamped because a button not yet laid out has size 0, which would give a width of -1.
    const float w = std::max(static_cast<float>(button.getWidth()) - 1.0f, 0.0f);
    const float h = std::max(static_cast<float>(button.getHeight()) - 1.0f, 0.0f);
    const juce::Rectangle<float> bounds(0.5f, 0.5f, w, h);
    // Low buttons become pills, taller ones stop at 10: height 16 gives a corner of 7.5, height 36
    // gives 10.
    const float corner = std::min(h * 0.5f, 10.0f);

    if (!button.isEnabled())
        colour = colour.withAlpha(
            static_cast<juce::uint8>(std::min(juce::roundToInt(colour.getAlpha() * 0.5), 255)));

    g.setColour(colour);
    g.fillRoundedRectangle(bounds, corner);

    // Dark buttons need the hairline to stand off the background; accent buttons stand out by themselves.
    if (backgroundColour == palette::surface)
    {
        // The test above uses the colour passed in, because the local one may already be
        // brightened or faded; a hovered, pressed or disabled button thus keeps its outline.
        g.setColour(palette::hairline);
        g.drawRoundedRectangle(bounds, corner, 1.0f);
    }
}

juce::Font BrovanelleLook::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    // Grows with the button up to 15: height 30 gives 12.6, and from height 36 on the cap holds.
    return juce::Font(std::min(static_cast<float>(buttonHeight) * 0.42f, 15.0f), juce::Font::bold);
}

void BrovanelleLook::fillTextEditorBackground(juce::Graphics& g, int width, int height,
                                              juce::TextEditor& editor)
{
    g.setColour(editor.findColour(juce::TextEditor::backgroundColourId));
    g.fillRoundedRectangle(juce::Rectangle<float>(static_cast<float>(width), static_cast<float>(height)),
                           fieldCorner);
}

void BrovanelleLook::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Focus held by a child of the editor counts too. A read-only field keeps the plain hairline
    // even when focused, so a locked name does not look editable.
    const bool focused = editor.hasKeyboardFocus(true) && !editor.isReadOnly() && editor.isEnabled();
    g.setColour(focused ? palette::accent : palette::hairline);
    g.drawRoundedRectangle(hairlineBounds(width, height), fieldCorner, 1.0f);
}

void BrovanelleLook::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                  juce::ComboBox& box)
{
    const auto bounds = hairlineBounds(width, height);
    g.setColour(box.findColour(juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle(bounds, fieldCorner);
    g.setColour(palette::hairline);
    g.drawRoundedRectangle(bounds, fieldCorner, 1.0f);

    const float w = static_cast<float>(width);
    const float middle = static_cast<float>(height) * 0.5f;
    juce::Path arrow;
    // Placed from the right edge, ignoring the button area JUCE passes in: in a 200 by 30 box it
    // spans x 180 to 188 and y 13 to 18, pointing down.
    arrow.addTriangle(w - 20.0f, middle - 2.0f, w - 12.0f, middle - 2.0f, w - 16.0f, middle + 3.0f);
    arrow.setUsingNonZeroWinding(true);
    g.setColour(box.isEnabled() ? palette::secondaryText
                                : palette::secondaryText.withAlpha(static_cast<juce::uint8>(0x66)));
    g.fillPath(arrow);
}

juce::Font BrovanelleLook::getComboBoxFont(juce::ComboBox& box)
{
    // Only the height is taken from JUCE's own choice.
    return linkedFont(juce::LookAndFeel_V4::getComboBoxFont(box).getHeight());
}

juce::Font BrovanelleLook::getPopupMenuFont()
{
    return linkedFont(juce::LookAndFeel_V4::getPopupMenuFont().getHeight());
}

void BrovanelleLook::drawLabel(juce::Graphics& g, juce::Label& label)
{
    g.fillAll(label.findColour(juce::Label::backgroundColourId));
    const float alpha = label.isEnabled() ? 1.0f : 0.5f;
    // During editing the label's text editor shows the text, so drawing it here as well would
    // double it.
    if (!label.isBeingEdited())
    {
        const auto font = getLabelFont(label);
        const auto area = getLabelBorderSize(label).subtractedFrom(label.getLocalBounds()).toFloat();
        g.setColour(label.findColour(juce::Label::textColourId).withMultipliedAlpha(alpha));
        textFit::arrange(label.getText(), font, label.getJustificationType(), area,
                         label.getMinimumHorizontalScale())
            .draw(g);
        // Must follow the text, as it replaces the text colour for the rectangle drawn at the end.
        g.setColour(label.findColour(juce::Label::outlineColourId).withMultipliedAlpha(alpha));
    }
    else if (label.isEnabled())
    {
        g.setColour(label.findColour(juce::Label::outlineColourId));
    }
    g.drawRect(label.getLocalBounds());
}
