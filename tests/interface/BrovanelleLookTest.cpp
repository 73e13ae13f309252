// The look's colours and its five drawing overrides, recorded shape by shape.
#include "interface/BrovanelleLook.h"
#include "interface/Palette.h"

#include "interface/LinkedTypeface.h"
#include "tests/interface/InterfaceTestSupport.h"
#include "tests/interface/SnapshotChecks.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

using brovanelle::test::RecordingContext;
using brovanelle::test::roundedOutline;
using brovanelle::test::roundedRectangle;

namespace
{

juce::Colour colourOf(const RecordingContext::Fill& fill)
{
    // The whole ARGB value comes back, alpha included, so a fill with the right hue but the wrong
    // transparency fails the comparison.
    return fill.fill.colour;
}

TEST(BrovanelleLook, SetsThePaletteOnJuceColourIds)
{
    // Alpha is part of each expectation: the text editor's highlight is the accent at alpha 0x59,
    // about 35 %, whereas the popup menu's highlight is opaque.
    const struct
    {
        int id;
        juce::uint32 argb;
    } cases[] = {
        {juce::TextButton::buttonColourId, 0xFF1C1C1F},
        {juce::TextButton::textColourOffId, 0xFFF2F2F2},
        {juce::TextEditor::backgroundColourId, 0xFF101012},
        {juce::TextEditor::textColourId, 0xFFF2F2F2},
        {juce::TextEditor::highlightColourId, 0x59FF6501},
        {juce::CaretComponent::caretColourId, 0xFFFF6501},
        {juce::ComboBox::backgroundColourId, 0xFF101012},
        {juce::ComboBox::textColourId, 0xFFF2F2F2},
        {juce::PopupMenu::backgroundColourId, 0xFF1C1C1F},
        {juce::PopupMenu::textColourId, 0xFFF2F2F2},
        {juce::PopupMenu::highlightedBackgroundColourId, 0xFFFF6501},
        {juce::PopupMenu::highlightedTextColourId, 0xFF000000},
        {juce::ToggleButton::textColourId, 0xFF8E8E93},
        {juce::ToggleButton::tickColourId, 0xFFFF6501},
    };
    BrovanelleLook look;
    for (const auto& c : cases)
        EXPECT_EQ(look.findColour(c.id).getARGB(), c.argb) << "colour id 0x" << std::hex << c.id;
}

TEST(BrovanelleLook, DrawsEveryTextInDejaVuSans)
{
    // The fonts below are never given this look, so constructing it has to be enough for JUCE's
    // default font to resolve to its typeface, in plain and in bold.
    BrovanelleLook look;
    for (const auto& font : {juce::Font(12.0f), juce::Font(15.0f, juce::Font::bold)})
    {
        const auto typeface = font.getTypefacePtr();
        ASSERT_NE(typeface, nullptr);
        EXPECT_EQ(typeface->getName(), BrovanelleLook::typefaceName);
    }
    // The glyphs of the interface's own texts exist in it.
    const juce::String symbols =
        juce::String::fromUTF8("\xE2\x9C\x93\xC2\xB7\xE2\x86\x92\xE2\x80\xA6\xE2\x80\x9C"
                               "\xE2\x80\x9D\xE2\x80\x94\xE2\x97\x8F\xE2\x80\xA2");
    const juce::Font font(13.0f);
    const auto typeface = font.getTypefacePtr();
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface->getGlyphPositions(symbols, glyphs, offsets);
    // The loop pairs glyphs[i] with symbols[i], which holds only with exactly one glyph per
    // character; a different count has to end the test here.
    ASSERT_EQ(glyphs.size(), symbols.length());
    for (int i = 0; i < glyphs.size(); ++i)
    {
        juce::Path outline;
        // Both halves are needed, since a call can succeed and still leave the path empty, which
        // would draw nothing.
        EXPECT_TRUE(typeface->getOutlineForGlyph(glyphs[i], outline) && !outline.isEmpty())
            << "no glyph for U+" << juce::String::toHexString(static_cast<int>(symbols[i]));
    }
}

// One row of the button table: the state to draw in, then the corner, fill and outline expected
// from it.
struct ButtonCase
{
    const char* name;
    int height;
    juce::uint32 colour;
    bool enabled;
    // Kept apart from the button's own flag because JUCE counts a component as enabled only if its
    // parents are enabled too.
    bool parentEnabled;
    bool highlighted;
    bool down;
    // The radius is 10 until half the drawn height is smaller: 14 px draws 13 high and gives 6.5,
    // and 1 px draws 0 high and gives 0.
    float corner;
    juce::uint32 expectedFill;
    bool outlined;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case's name on a
// failure instead of the struct's raw bytes.
void PrintTo(const ButtonCase& c, std::ostream* os)
{
    *os << c.name;
}

class ButtonBackground : public ::testing::TestWithParam<ButtonCase>
{
};

TEST_P(ButtonBackground, FillsARoundedRectangleAndOutlinesOnlyTheDarkButtons)
{
    const auto& c = GetParam();
    BrovanelleLook look;
    juce::Component parent;
    juce::TextButton button("Button");
    // The button must really be a child, otherwise disabling the parent below would not reach it.
    parent.addAndMakeVisible(button);
    button.setBounds(0, 0, 120, c.height);
    button.setEnabled(c.enabled);
    parent.setEnabled(c.parentEnabled);

    RecordingContext context;
    juce::Graphics g(context);
    // The base colour is passed as an argument, as JUCE does when it paints a button, so the
    // button's own colour ids play no part here.
    look.drawButtonBackground(g, button, juce::Colour(c.colour), c.highlighted, c.down);

    // The drawn height is one pixel less than the button's, clamped at zero: a 1 px button gives
    // an empty area, never a negative one.
    const float h = std::max(static_cast<float>(c.height) - 1.0f, 0.0f);
    // Insetting by half a pixel centres the 1 px outline on pixel middles, so it covers whole
    // pixels: 120 px wide runs from 0.5 to 119.5.
    const juce::Rectangle<float> area(0.5f, 0.5f, 119.0f, h);
    // The count proves that the other buttons get no second shape, and it has to stop the test
    // before fills[1] is read.
    ASSERT_EQ(context.fills.size(), c.outlined ? 2u : 1u);
    EXPECT_TRUE(context.fills[0].path == roundedRectangle(area, c.corner));
    EXPECT_EQ(colourOf(context.fills[0]).getARGB(), c.expectedFill);
    if (c.outlined)
    {
        EXPECT_TRUE(context.fills[1].path == roundedOutline(area, c.corner, 1.0f));
        EXPECT_EQ(colourOf(context.fills[1]), palette::hairline);
    }
}

const juce::uint32 surface = 0xFF1C1C1F;
const juce::uint32 accent = 0xFFFF6501;

// Disabled halves the alpha with rounding: 0xFF becomes 0x80 and 0x1F (31) becomes 0x10 (16). The
// pressed case is highlighted as well and expects only the 0.08 brightening, so pressed takes
// precedence over highlighted. The translucent white gets no outline. The lambda turns each spaced
// name into one GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ButtonBackground,
    ::testing::Values(
        ButtonCase{"32 px surface button", 32, surface, true, true, false, false, 10.0f, surface, true},
        ButtonCase{"14 px accent button", 14, accent, true, true, false, false, 6.5f, accent, false},
        ButtonCase{"1 px button", 1, surface, true, true, false, false, 0.0f, surface, true},
        ButtonCase{"100 px button", 100, surface, true, true, false, false, 10.0f, surface, true},
        ButtonCase{"disabled surface button", 32, surface, false, true, false, false, 10.0f, 0x801C1C1F,
                   true},
        ButtonCase{"button in a disabled parent", 32, accent, true, false, false, false, 10.0f, 0x80FF6501,
                   false},
        ButtonCase{"half transparent disabled", 32, 0x1FFFFFFF, false, true, false, false, 10.0f, 0x10FFFFFF,
                   false},
        ButtonCase{"highlighted button", 32, surface, true, true, true, false, 10.0f,
                   juce::Colour(surface).brighter(0.05f).getARGB(), true},
        ButtonCase{"pressed button", 32, surface, true, true, true, true, 10.0f,
                   juce::Colour(surface).brighter(0.08f).getARGB(), true}),
    [](const auto& test) { return brovanelle::test::caseName(test.param.name); });

TEST(BrovanelleLook, ButtonFontIsBoldAndGrowsWithTheButtonUpTo15)
{
    // The size is 0.42 of the height, capped at 15: 35 px gives 14.7, while 36 px would give 15.12
    // and stays at 15. These two rows pin the point where the cap begins.
    const struct
    {
        int height;
        float font;
    } cases[] = {{32, 13.44f}, {28, 11.76f}, {14, 5.88f}, {35, 14.7f},
                 {36, 15.0f},  {44, 15.0f},  {100, 15.0f}};
    BrovanelleLook look;
    juce::TextButton button;
    for (const auto& c : cases)
    {
        // The button has no bounds, so the size can come only from the height passed in.
        const auto font = look.getTextButtonFont(button, c.height);
        EXPECT_FLOAT_EQ(font.getHeight(), c.font) << c.height << " px";
        EXPECT_TRUE(font.isBold());
    }
}

// A field on the screen as a window of its own, so that it can take the keyboard focus, even while it is
// disabled (JUCE lets a disabled component that has no parent take the focus).
struct FieldOnScreen
{
    FieldOnScreen()
    {
        // Has to run before addToDesktop creates the window.
        brovanelle::test::allowWindowsWithoutWindowManager();
        field.setBounds(10, 10, 180, 30);
        field.addToDesktop(0);
        field.setVisible(true);
    }
    ~FieldOnScreen() { field.removeFromDesktop(); }

    juce::TextEditor field;
};

TEST(BrovanelleLook, TextFieldIsRoundedInItsOwnBackgroundColour)
{
    BrovanelleLook look;
    juce::TextEditor field;
    field.setSize(180, 30);
    // The order matters: the field is shared by both passes and keeps a colour once set, so the
    // pass without its own colour has to come first.
    for (const auto& own : {false, true})
    {
        if (own)
            field.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xFF203040));
        // Without its own colour the field looks the id up in its look, so it must be attached for
        // the first pass to find the palette's background.
        field.setLookAndFeel(&look);
        RecordingContext context;
        juce::Graphics g(context);
        look.fillTextEditorBackground(g, 180, 30, field);
        ASSERT_EQ(context.fills.size(), 1u);
        // The fill covers the full 180 by 30, without the half pixel inset that the outline has.
        EXPECT_TRUE(context.fills[0].path == roundedRectangle({0.0f, 0.0f, 180.0f, 30.0f}, 8.0f));
        EXPECT_EQ(colourOf(context.fills[0]), own ? juce::Colour(0xFF203040) : palette::background);
        field.setLookAndFeel(nullptr);
    }
}

TEST(BrovanelleLook, TextFieldOutlineIsAccentOnlyWhileFocusedEditableAndEnabled)
{
    // The first row meets all three conditions and each of the others breaks exactly one, so a
    // failing row names the condition that was ignored.
    const struct
    {
        const char* name;
        bool focused;
        bool readOnly;
        bool enabled;
        juce::Colour outline;
    } cases[] = {
        {"focused", true, false, true, palette::accent},
        {"focused read-only (locked while sharing)", true, true, true, palette::hairline},
        {"not focused", false, false, true, palette::hairline},
        {"focused but disabled", true, false, false, palette::hairline},
    };
    BrovanelleLook look;
    for (const auto& c : cases)
    {
        // A new window for each case, so that focus taken in one cannot carry over into the next.
        FieldOnScreen fixture;
        auto& field = fixture.field;
        // The component's own outline colours are never consulted.
        field.setColour(juce::TextEditor::outlineColourId, juce::Colours::red);
        field.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::blue);
        field.setReadOnly(c.readOnly);
        // Set before the focus is requested, so that the field is already disabled when it takes
        // the focus.
        field.setEnabled(c.enabled);
        if (c.focused)
        {
            field.grabKeyboardFocus();
            // The window system may grant focus only after messages have been handled, so the loop
            // runs until it arrives, for at most five seconds.
            ASSERT_TRUE(brovanelle::test::runMessagesUntil([&] { return field.hasKeyboardFocus(true); },
                                                           std::chrono::milliseconds(5000)))
                << c.name;
        }
        RecordingContext context;
        juce::Graphics g(context);
        look.drawTextEditorOutline(g, 180, 30, field);
        ASSERT_EQ(context.fills.size(), 1u) << c.name;
        EXPECT_TRUE(context.fills[0].path == roundedOutline({0.5f, 0.5f, 179.0f, 29.0f}, 8.0f, 1.0f))
            << c.name;
        EXPECT_EQ(colourOf(context.fills[0]), c.outline) << c.name;
    }
}

TEST(BrovanelleLook, ComboBoxIsRoundedWithAHairlineAndADownArrow)
{
    BrovanelleLook look;
    // All four combinations expect the same shapes: an open menu changes nothing, and being
    // disabled changes only the arrow's colour.
    for (const bool enabled : {true, false})
    {
        for (const bool down : {false, true})
        {
            juce::ComboBox box;
            box.setSize(200, 30);
            box.setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xFF223344));
            // Red and blue are decoys: the outline and the arrow must ignore the box's own
            // colours, while its background colour above must be used.
            box.setColour(juce::ComboBox::outlineColourId, juce::Colours::red);
            box.setColour(juce::ComboBox::arrowColourId, juce::Colours::blue);
            box.setEnabled(enabled);
            RecordingContext context;
            juce::Graphics g(context);
            look.drawComboBox(g, 200, 30, down, 170, 0, 30, 30, box);

            const std::string name =
                std::string(enabled ? "enabled" : "disabled") + (down ? ", menu open" : "");
            ASSERT_EQ(context.fills.size(), 3u) << name;
            const juce::Rectangle<float> area(0.5f, 0.5f, 199.0f, 29.0f);
            EXPECT_TRUE(context.fills[0].path == roundedRectangle(area, 8.0f)) << name;
            EXPECT_EQ(colourOf(context.fills[0]), juce::Colour(0xFF223344)) << name;
            EXPECT_TRUE(context.fills[1].path == roundedOutline(area, 8.0f, 1.0f)) << name;
            EXPECT_EQ(colourOf(context.fills[1]), palette::hairline) << name;

            juce::Path arrow;
            // The arrow is 8 wide and 5 high and ends 12 px before the right edge. Its middle is
            // at 184, not at 185 where the button area passed in has its centre.
            arrow.addTriangle(180.0f, 13.0f, 188.0f, 13.0f, 184.0f, 18.0f);
            EXPECT_TRUE(context.fills[2].path == arrow) << name;
            EXPECT_TRUE(context.fills[2].path.isUsingNonZeroWinding());
            // Disabled keeps the grey and lowers alpha to 0x66, which is 40 % of 0xFF.
            EXPECT_EQ(colourOf(context.fills[2]).getARGB(), enabled ? 0xFF8E8E93 : 0x668E8E93) << name;
        }
    }
}

TEST(BrovanelleLook, ComboBoxAndItsMenuDrawDeviceNamesInEveryScript)
{
    BrovanelleLook look;
    juce::ComboBox box;
    // The box builds its text label through its look, so the look has to be attached for the label
    // to get the font under test.
    box.setLookAndFeel(&look);
    box.setSize(384, 30);
    const auto name = juce::String::fromUTF8("USB \xE9\x9F\xB3\xE6\xA5\xBD"); // USB 音楽, a device's name
    box.addItem(name, 1);
    box.setSelectedId(1, juce::dontSendNotification);
    juce::Label* shown = nullptr;
    // ComboBox gives no access to its label, so it is searched for among the children.
    for (auto* child : box.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            shown = label;
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->getText(), name);
    // The height must stay that of JUCE's stock look; only the typeface may differ.
    EXPECT_FLOAT_EQ(shown->getFont().getHeight(), juce::LookAndFeel_V4().getComboBoxFont(box).getHeight());

    // Each outline is taken from what the box really paints, within the area of one of the name's
    // two non-Latin characters, so it shows the glyph that ends up on screen.
    const auto first =
        brovanelle::test::drawnGlyphOutline(box, brovanelle::test::labelGlyphArea(*shown, 0x97F3, box));
    const auto second =
        brovanelle::test::drawnGlyphOutline(box, brovanelle::test::labelGlyphArea(*shown, 0x697D, box));
    EXPECT_FALSE(first.isEmpty());
    // A typeface lacking both characters would draw the same placeholder twice, which passes the
    // check for emptiness; only a difference shows that real glyphs were drawn.
    EXPECT_FALSE(first == second) << "two characters drawn as one shape";

    const auto menuFont = look.getPopupMenuFont();
    // The menu is not painted here; its font's typeface is checked by type instead.
    EXPECT_NE(dynamic_cast<LinkedTypeface*>(menuFont.getTypefacePtr().get()), nullptr)
        << "the menu lists them too";
    EXPECT_FLOAT_EQ(menuFont.getHeight(), juce::LookAndFeel_V4().getPopupMenuFont().getHeight());
    // Detached before the locals go, because JUCE expects no component to be using a look when it
    // is destroyed.
    box.setLookAndFeel(nullptr);
}

} // namespace
