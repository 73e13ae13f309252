#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The interface's only look-and-feel: JUCE's dark V4 scheme with the palette's colours; buttons, text
// fields and combo boxes drawn rounded, flat and outlined with a faint hairline; labels whose long texts
// wrap. The editor owns one and installs it on itself; its children, the pairing panel among them,
// inherit it. Message thread only.
class BrovanelleLook : public juce::LookAndFeel_V4
{
public:
    // The typeface every text of the interface is drawn in, so that each glyph of its texts exists.
    static constexpr const char* typefaceName = "DejaVu Sans";

    BrovanelleLook();

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;

    void fillTextEditorBackground(juce::Graphics& g, int width, int height,
                                  juce::TextEditor& editor) override;
    void drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;

    // As JUCE draws a label, except that a text JUCE's fitting would cut is wrapped over the lines the
    // label has room for (see TextFit.h).
    void drawLabel(juce::Graphics& g, juce::Label& label) override;

    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;

    // JUCE's sizes in the linked typeface (LinkedTypeface.h): a combo box and its menu may list the
    // system's device names.
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
    juce::Font getPopupMenuFont() override;
};
