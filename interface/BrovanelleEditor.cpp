// The editor's construction, layout and painting.
#include "interface/BrovanelleEditor.h"

#include "interface/LinkedTypeface.h"
#include "interface/PairingTexts.h"
#include "interface/Palette.h"
#include "interface/ProductGlyph.h"
#include "interface/SiteAddresses.h"
#include "interface/TextFit.h"
#include "processor/BrovanelleProcessor.h"

#include <algorithm>
#include <cmath>

using pairingTexts::utf8;

namespace
{
const juce::Colour iconTileColour{0xFF081832};
constexpr int margin = 18;
constexpr int cardPadding = 14;

// The fixed heights of the rows that grow with their texts.
constexpr int statusLineMinimum = 38;
// Two steps of 19 make the minimum of 38, so a status of one or two lines leaves the card at its
// base height.
constexpr int statusLineStep = 19;
constexpr int phoneRowMinimum = 18;
// Each phone line after the first adds this much: three lines take 18 + 2 * 12 = 42.
constexpr int phoneRowStep = 12;
constexpr int noticeMinimum = 44;
constexpr int noticeStep = 15;
constexpr int notesLineHeight = 16;

juce::Font plainFont(float height)
{
    return juce::Font(height, juce::Font::plain);
}

juce::Font boldFont(float height)
{
    return juce::Font(height, juce::Font::bold);
}

// Sets the colours of the untoggled state only. The start/stop button has two states and sets its
// four colours itself.
void colourButton(juce::TextButton& button, juce::Colour fill, juce::Colour text)
{
    button.setColour(juce::TextButton::buttonColourId, fill);
    button.setColour(juce::TextButton::textColourOffId, text);
}

void colourComboBox(juce::ComboBox& box)
{
    box.setColour(juce::ComboBox::backgroundColourId, palette::background);
    box.setColour(juce::ComboBox::textColourId, palette::text);
}

// Measures with the label's own font and justification, so both must be set before a layout asks
// for the height. The width is the label's full width, which holds because styleLabel() removes
// the label's border.
int textHeightIn(const juce::Label& label, int width, int minimumHeight, int lineHeight)
{
    return textFit::heightToShow(label.getText(), label.getFont(), label.getJustificationType(), width,
                                 minimumHeight, lineHeight);
}
} // namespace

// Builds the controls first, then gives them ids, and sets the size last, because setSize() runs
// resized(), which reads the labels' texts and fonts and places the controls. The timer starts
// once the first refresh is done.
BrovanelleEditor::BrovanelleEditor(BrovanelleProcessor& owner)
    : juce::AudioProcessorEditor(owner), processor(owner),
      appLink(utf8("Get the iPhone app \xE2\x86\x92"), juce::URL(phoneAppStoreUrl)),
      updateCheck(UpdateCheck::getShared()), badgeColour(palette::secondaryText),
      muteToggle("Mute (sends silence)"), pairPhoneButton(utf8("Pair phone\xE2\x80\xA6"))
{
    copyButton.setButtonText("Copy");
    // The editor keeps only a pointer to the look, so the destructor has to clear it again.
    setLookAndFeel(&look);
    const bool standalone = processor.isStandalone();

    // styleLabel() also adds the label as a visible child, so the labels need no
    // addAndMakeVisible() of their own.
    styleLabel(headerTitle, 19.0f, palette::text, true);
    headerTitle.setText("Brovanelle", juce::dontSendNotification);
    styleLabel(headerSubtitle, 11.5f, palette::secondaryText, false);
    headerSubtitle.setText(standalone ? juce::String("Your ") + "PC" + ", on your iPhone and its speakers"
                                      : juce::String("This mix, on your iPhone and its speakers"),
                           juce::dontSendNotification);
    styleLabel(nameHint, 11.0f, palette::secondaryText, false);
    nameHint.setJustificationType(juce::Justification::centredRight);
    styleLabel(nameCaption, 11.0f, palette::secondaryText, false);
    nameCaption.setText("Name on the phone", juce::dontSendNotification);
    // The status line and the notice may hold the engine's or the system's reasons (paths, device
    // names), the phone rows the phones' names: text from outside, in every script.
    styleLabel(statusLabel, 15.0f, palette::text, true);
    // Must follow styleLabel(), which has just set a font from the height and weight alone. The
    // linked font is also the one the row heights are measured with.
    statusLabel.setFont(linkedFont(15.0f, true));
    // Text starts at the top, so further lines extend downwards as the label's height grows.
    statusLabel.setJustificationType(juce::Justification::topLeft);
    styleLabel(phonesLabel, 12.0f, palette::secondaryText, false);
    phonesLabel.setFont(linkedFont(12.0f));
    phonesLabel.setJustificationType(juce::Justification::topLeft);
    styleLabel(formatLabel, 11.0f, palette::secondaryText, false);
    styleLabel(notesLabel, 11.0f, palette::secondaryText, false);
    notesLabel.setJustificationType(juce::Justification::topLeft);
    styleLabel(encryptedLabel, 11.0f, palette::secondaryText, false);
    encryptedLabel.setJustificationType(juce::Justification::centredRight);
    encryptedLabel.setText(utf8("Encrypted \xC2\xB7 paired phones only"), juce::dontSendNotification);
    styleLabel(addressLabel, 12.0f, palette::text, false);
    addressLabel.setFont(juce::Font(juce::Font::getDefaultMonospacedFontName(), 12.0f, juce::Font::plain));

    colourButton(copyButton, palette::surface, palette::text);
    copyButton.onClick = [this] { copyAddress(); };
    // Added without being shown. resized() keeps its row in the layout either way, so showing the
    // button moves nothing else.
    addChildComponent(copyButton);

    // The false keeps the font at its given height instead of scaling it to the button's height.
    appLink.setFont(plainFont(12.0f), false, juce::Justification::centredLeft);
    appLink.setColour(juce::HyperlinkButton::textColourId, palette::accent);
    appLink.setTooltip(phoneAppStoreUrl);
    addAndMakeVisible(appLink);

    updateLink.setFont(boldFont(12.0f), false, juce::Justification::centredRight);
    updateLink.setColour(juce::HyperlinkButton::textColourId, palette::accent);
    updateLink.openPage = openDownloadPage; // only pages on the maker's site
    addChildComponent(updateLink);

    colourButton(pairPhoneButton, palette::surface, palette::text);
    pairPhoneButton.onClick = [this] { openPairingPanel(); };
    addAndMakeVisible(pairPhoneButton);

    // A text editor's font applies to text inserted afterwards, so it is set before the name goes
    // in.
    nameEditor.setFont(linkedFont(nameEditor.getFont().getHeight())); // the computer's, a track's name
    agreedName = processor.getCustomName();
    // The false suppresses the change message: this is the processor's own name, not an edit by
    // the user.
    nameEditor.setText(agreedName, false);
    agreedText = agreedName;
    nameEditor.setMouseCursor(juce::MouseCursor::IBeamCursor);
    nameEditor.setColour(juce::TextEditor::backgroundColourId, palette::background);
    nameEditor.setColour(juce::TextEditor::textColourId, palette::text);
    nameEditor.setInputRestrictions(60);
    nameEditor.setJustification(juce::Justification::centredLeft);
    // Reads the name back after setting it, since the processor's version may differ from what was
    // typed. agreedName keeps the processor's version and agreedText the typed one. The editor's
    // text is not rewritten here, so typing is not disturbed.
    nameEditor.onTextChange = [this]
    {
        processor.setCustomName(nameEditor.getText());
        agreedName = processor.getCustomName();
        agreedText = nameEditor.getText();
    };
    addAndMakeVisible(nameEditor);

    startStopButton.setColour(juce::TextButton::buttonColourId, palette::accent);
    startStopButton.setColour(juce::TextButton::buttonOnColourId, palette::surface);
    startStopButton.setColour(juce::TextButton::textColourOffId, juce::Colours::black);
    startStopButton.setColour(juce::TextButton::textColourOnId, palette::text);
    startStopButton.onClick = [this] { toggleSharing(); };
    addAndMakeVisible(startStopButton);

    addAndMakeVisible(meter);

    if (standalone)
        buildStandaloneControls();

    styleLabel(noticeLabel, 11.5f, palette::accent, true);
    noticeLabel.setFont(linkedFont(11.5f, true));

    // Ids by which tests and tools find the controls.
    for (auto [component, id] : std::initializer_list<std::pair<juce::Component*, const char*>>{
             {&headerTitle, "title"},
             {&headerSubtitle, "subtitle"},
             {&nameCaption, "nameCaption"},
             {&nameHint, "nameHint"},
             {&statusLabel, "status"},
             {&notesLabel, "notes"},
             {&encryptedLabel, "encrypted"},
             {&sourceCaption, "sourceCaption"},
             {&noticeLabel, "notice"},
             {&phonesLabel, "phones"},
             {&formatLabel, "format"},
             {&addressLabel, "address"},
             {&copyButton, "copy"},
             {&appLink, "appLink"},
             {&updateLink, "updateLink"},
             {&sourceBox, "source"},
             {&inputBox, "input"},
             {&muteToggle, "mute"},
             {&sourceHint, "sourceHint"},
             {&nameEditor, "name"},
             {&startStopButton, "startStop"},
             {&pairPhoneButton, "pairPhone"},
             {&meter, "meter"},
         })
        component->setComponentID(id);

    // Standalone needs more height because its source rows push the name row and what follows down
    // by 120.
    storedHeight = standalone ? standaloneHeight : pluginHeight;
    setResizable(false, false);
    setSize(editorWidth, storedHeight);

    refreshStatus();
    refreshUpdateLink();
    lastStepMs = juce::Time::getMillisecondCounterHiRes();
    startTimer(timerIntervalMs);
    watchShowing();
}

// Runs only in the standalone application. In a plug-in these controls stay members without a
// parent, so they are not drawn, although they still receive ids and the selection and callbacks
// below are not set up.
void BrovanelleEditor::buildStandaloneControls()
{
    styleLabel(sourceCaption, 11.0f, palette::secondaryText, false);
    sourceCaption.setText("Source", juce::dontSendNotification);

    // Item ids start at 1 because a combo box uses 0 for no selection. They must match the mapping
    // from standaloneSource further down.
    sourceBox.addItem(juce::String("PC") + " audio (all apps)", 1);
    sourceBox.addItem("Audio input", 2);

    colourComboBox(inputBox);
    inputBox.setTextWhenNothingSelected("Choose an input");
    inputBox.onChange = [this] { chooseInput(); };
    // Starts hidden, as it shares its place with sourceHint, which styleLabel() makes visible.
    addChildComponent(inputBox);

    muteToggle.setColour(juce::ToggleButton::textColourId, palette::secondaryText);
    muteToggle.setColour(juce::ToggleButton::tickColourId, palette::accent);
    muteToggle.setColour(juce::ToggleButton::tickDisabledColourId, palette::secondaryText);
    muteToggle.onClick = [this] { chooseMute(); };
    addAndMakeVisible(muteToggle);

    styleLabel(sourceHint, 12.0f, palette::secondaryText, false);
    sourceHint.setText(juce::String("Everything the ") + "PC" +
                           utf8(" plays \xC2\xB7 no microphone, no feedback"),
                       juce::dontSendNotification);

    colourComboBox(sourceBox);
    // Source 0 selects item 1 and any other value item 2. The selection sends no notification and
    // comes before onChange is set, so opening the editor does not count as the user choosing a
    // source.
    sourceBox.setSelectedId(processor.standaloneSource.load() == 0 ? 1 : 2, juce::dontSendNotification);
    sourceBox.onChange = [this] { chooseSource(); };
    addAndMakeVisible(sourceBox);
}

// Stops what can call back into the editor and destroys the panel while the other members still
// exist. The look is cleared last: it is a member and is destroyed before the component base
// class, which must not be left pointing at it.
BrovanelleEditor::~BrovanelleEditor()
{
    showingWatcher.reset();
    stopTimer();
    pairingPanel.reset();
    setLookAndFeel(nullptr);
}

void BrovanelleEditor::styleLabel(juce::Label& label, float height, juce::Colour colour, bool bold)
{
    const juce::Font font(height, bold ? juce::Font::bold : juce::Font::plain);
    if (label.getFont() != font)
        label.setFont(font);
    label.setColour(juce::Label::textColourId, colour);
    // Lets clicks pass through to whatever lies behind the label.
    label.setInterceptsMouseClicks(false, false);
    // Keeps the text from being squeezed narrower to fit, so long text wraps at the width the
    // height was measured for.
    label.setMinimumHorizontalScale(1.0f);
    // A label has a border by default, which would leave the text less width than textHeightIn()
    // assumes.
    label.setBorderSize({});
    addAndMakeVisible(label);
}

// Measures at the same width that resized() gives the label, the card's inside: an editor 400 wide
// leaves 400 - 36 - 28 = 336. The two calculations must stay equal or lines are cut off.
int BrovanelleEditor::statusLineHeight() const
{
    return textHeightIn(statusLabel, std::max(getWidth() - 2 * margin - 2 * cardPadding, 0),
                        statusLineMinimum, statusLineStep);
}

// Counts lines instead of measuring text. With no phones the formula gives 18 - 12 = 6, so the
// maximum keeps one row's height.
int BrovanelleEditor::phoneRowsHeight() const
{
    return std::max(phoneRowMinimum, phoneRowMinimum + (phoneLineCount - 1) * phoneRowStep);
}

// Zero means there is no notice, and resized() then leaves out both the label and its gap. The
// notice lies outside the cards, so only the margins come off the width.
int BrovanelleEditor::noticeHeight() const
{
    if (noticeLabel.getText().isEmpty())
        return 0;
    return textHeightIn(noticeLabel, std::max(getWidth() - 2 * margin, 0), noticeMinimum, noticeStep);
}

int BrovanelleEditor::notesHeight() const
{
    if (notesLabel.getText().isEmpty())
        return 0;
    // Counts the line breaks in the text, so two notes get at least 32. Measuring adds more when a
    // note wraps.
    const int lines = juce::StringArray::fromLines(notesLabel.getText()).size();
    return textHeightIn(notesLabel, std::max(getWidth() - 2 * margin, 0), notesLineHeight * lines,
                        notesLineHeight);
}

// Places everything from top to bottom and records the rectangles paint() draws. The heights come
// from the current texts, so a text that changes its number of lines needs a new layout.
void BrovanelleEditor::resized()
{
    const int width = getWidth();
    if (pairingPanel != nullptr)
        pairingPanel->setBounds(0, 0, width, getHeight());

    // The content width and the width inside a card, held at zero so that a very narrow editor
    // yields no negative sizes. A width of 400 gives 364 and 336.
    const int cw = std::max(width - 2 * margin, 0);
    const int iw = std::max(cw - 2 * cardPadding, 0);
    const int inner = margin + cardPadding;

    headerCard = {margin, 16, cw, 40};
    // The title starts 46 to the right of the margin, past the icon tile, and leaves 80 at the
    // right, where the badge is drawn: 364 - 46 - 80 = 238.
    const int titleWidth = std::max(std::max(cw - 46, 0) - 80, 0);
    headerTitle.setBounds(64, 16, titleWidth, 22);
    headerSubtitle.setBounds(64, 38, titleWidth, 18);

    // The top of the name row. The positions below derive from it, so the standalone rows only
    // have to move this one value.
    int y0 = 70;
    if (processor.isStandalone())
    {
        sourceCaption.setBounds(margin, 70, cw, 16);
        sourceBox.setBounds(margin, 86, cw, 30);
        inputBox.setBounds(margin, 124, cw, 30);
        sourceHint.setBounds(margin, 124, cw, 30);
        muteToggle.setBounds(margin, 158, cw, 22);
        y0 = 190;
    }

    const int hintWidth = std::min(cw, 160);
    const int pairWidth = std::min(cw, 130);
    nameCaption.setBounds(margin, y0, cw - hintWidth, 16);
    nameHint.setBounds(margin + cw - hintWidth, y0, hintWidth, 16);
    nameEditor.setBounds(margin, y0 + 16, cw, 30);
    startStopButton.setBounds(margin, y0 + 58, cw, 44);

    // The status card grows with a status line of more than two lines and with every phone row
    // beyond the first, so that no phone and no waiting approval is hidden.
    const int statusHeight = statusLineHeight();
    const int phonesHeight = phoneRowsHeight();
    // The height beyond both minimums, added to each position below the phone rows. A status of 57
    // and phone rows of 42 give 19 + 24 = 43, so the card becomes 135 high and the meter moves
    // down by 43.
    const int grown = (statusHeight - statusLineMinimum) + (phonesHeight - phoneRowMinimum);
    statusCard = {margin, y0 + 114, cw, 92 + grown};
    statusLabel.setBounds(inner, y0 + 124, iw, statusHeight);
    phonesLabel.setBounds(inner, y0 + 124 + statusHeight, iw, phonesHeight);
    // With nothing grown, 180 is 124 + 38 + 18, directly under the phone rows.
    formatLabel.setBounds(inner, y0 + 180 + grown, iw, 16);
    meterCard = {margin, y0 + 216 + grown, cw, 76};
    meter.setBounds(inner, y0 + 226 + grown, iw, 54);
    pairPhoneButton.setBounds(margin, y0 + 304 + grown, pairWidth, 32);
    encryptedLabel.setBounds(pairWidth + 26, y0 + 304 + grown, std::max(cw - pairWidth - 8, 0), 32);

    // From here on y accumulates, because the notice and the notes may be absent and take no space
    // then.
    int y = y0 + 346 + grown;
    if (const int notice = noticeHeight(); notice > 0)
    {
        noticeLabel.setBounds(margin, y, cw, notice);
        y += notice + 6;
    }
    else
        noticeLabel.setBounds(0, 0, 0, 0);

    const int notes = notesHeight();
    notesLabel.setBounds(margin, y, cw, notes);
    y += notes + (notes > 0 ? 4 : 0);

    const int copyWidth = std::min(cw, 70);
    copyButton.setBounds(margin + cw - copyWidth, y, copyWidth, 28);
    addressLabel.setBounds(margin, y, std::max(cw - copyWidth - 8, 0), 28);
    y += 28 + 10;

    const int appWidth = std::min(cw, 170);
    appLink.setBounds(margin, y, appWidth, 20);
    // Measured with the same bold font the link was given. A hidden link gets no width, so making
    // it visible calls for another layout.
    const int linkWidth =
        updateLink.isVisible()
            ? juce::roundToInt(pairingTexts::textWidth(updateLink.getButtonText(), boldFont(12.0f))) + 8
            : 0;
    // The link moves to a row of its own when it does not fit beside the app link with a gap of 6.
    // At a content width of 364 there is room for 364 - 170 - 6 = 188.
    if (linkWidth > cw - appWidth - 6)
        updateLink.setBounds(margin, y + 24, linkWidth, 20);
    else
        updateLink.setBounds(margin + cw - linkWidth, y, linkWidth, 20);

    // The height the content needs, down to the lower of the two links. It is only recorded here;
    // the editor's size is not changed during layout.
    contentHeight = std::max(appLink.getBottom(), updateLink.getBottom()) + 16;
}

// Draws what is not a child component: the icon tile, the badge, the cards and the padlock. It
// relies on the rectangles set by resized(), and the children are painted on top.
void BrovanelleEditor::paint(juce::Graphics& g)
{
    g.fillAll(palette::background);

    const juce::Rectangle<float> tile(
        static_cast<float>(headerCard.getX()),
        static_cast<float>(headerCard.getY() + (headerCard.getHeight() - 36) / 2), 36.0f, 36.0f);
    g.setColour(iconTileColour);
    g.fillRoundedRectangle(tile, 9.0f);
    // Created at the first paint and then shared by all editors in the process. If the image is
    // invalid, the bare tile remains.
    static const juce::Image glyphImage = productGlyph();
    if (glyphImage.isValid())
        g.drawImage(glyphImage, {tile.getX() + 5.0f, tile.getY() + 5.0f, 26.0f, 26.0f},
                    juce::RectanglePlacement::centred);

    const auto badgeFont = boldFont(11.0f);
    const float wordWidth = pairingTexts::textWidth(badgeText, badgeFont);
    // The 30 is 21 before the word, holding the dot, and 9 after it. The pill is anchored at the
    // right, so a longer word extends it to the left.
    const float pillWidth = wordWidth + 30.0f;
    const juce::Rectangle<float> pill(static_cast<float>(headerCard.getRight()) - pillWidth,
                                      static_cast<float>(headerCard.getY() + headerCard.getHeight() / 2 - 12),
                                      pillWidth, 24.0f);
    // The cast selects the overload that takes alpha as a byte; 0x26 is 38 of 255, about 15
    // percent.
    g.setColour(badgeColour.withAlpha(static_cast<juce::uint8>(0x26)));
    g.fillRoundedRectangle(pill, 12.0f);
    g.setColour(badgeColour);
    g.fillEllipse(pill.getX() + 10.0f, pill.getY() + 8.5f, 7.0f, 7.0f);
    g.setFont(badgeFont);
    g.drawText(
        badgeText,
        juce::Rectangle<float>(pill.getX() + 21.0f, pill.getY(), std::max(wordWidth + 1.0f, 0.0f), 24.0f),
        juce::Justification::centred, true);

    for (const auto& card : {statusCard, meterCard})
    {
        if (card.getWidth() <= 0 || card.getHeight() <= 0)
            continue;
        const auto area = card.toFloat();
        g.setColour(palette::card);
        g.fillRoundedRectangle(area, 12.0f);
        g.setColour(palette::hairline);
        // The outline is inset by half a pixel so that its one-pixel stroke stays inside the
        // card's edge.
        g.drawRoundedRectangle({area.getX() + 0.5f, area.getY() + 0.5f,
                                std::max(area.getWidth() - 1.0f, 0.0f),
                                std::max(area.getHeight() - 1.0f, 0.0f)},
                               12.0f, 1.0f);
    }

    // The padlock sits just left of the text. The text is right-aligned, so its start is found by
    // subtracting its measured width from the label's right edge, and the font here must match the
    // label's.
    const auto label = encryptedLabel.getBounds().toFloat();
    const float textWidth = pairingTexts::textWidth(encryptedLabel.getText(), plainFont(11.0f));
    const float lx = label.getRight() - textWidth - 20.0f;
    const float ly = label.getY() + label.getHeight() * 0.5f - 2.0f;
    g.setColour(palette::secondaryText);
    g.fillRoundedRectangle(lx, ly, 9.0f, 7.0f, 1.5f);
    juce::Path shackle;
    // Angles run clockwise from the top, so this is the upper half of an ellipse, centred over the
    // 9 wide body.
    shackle.addCentredArc(lx + 4.5f, ly, 3.0f, 3.5f, 0.0f, -juce::MathConstants<float>::halfPi,
                          juce::MathConstants<float>::halfPi, true);
    g.strokePath(shackle,
                 juce::PathStrokeType(1.4f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}
