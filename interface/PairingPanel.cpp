/*
 * Shows a pairing session and keeps it current through refresh, which first compares the
 * processor's paired devices with those noted at opening. A new one ends the panel's work: it
 * shows the success text and closes after a delay. Otherwise the code, the time left and the first
 * waiting request are updated, and on some refreshes the list of paired phones. The Pair and Deny
 * buttons answer the request that the last refresh stored. The layout depends on the request's
 * visibility and the number of rows, so a change of either calls resized.
 */
#include "interface/PairingPanel.h"

#include "interface/LinkedTypeface.h"
#include "interface/PairingTexts.h"
#include "interface/Palette.h"
#include "processor/BrovanelleProcessor.h"

#include <algorithm>

using pairingTexts::utf8;

namespace
{
const juce::Colour forgetTextColour{0xFFFF4500};

// Used both to reserve the list's height and to cut it into rows, so the two agree.
constexpr int rowHeight = 26;
constexpr int sideButtonWidth = 70;

void styleButton(juce::TextButton& button, juce::Colour fill, juce::Colour text)
{
    button.setColour(juce::TextButton::buttonColourId, fill);
    button.setColour(juce::TextButton::textColourOffId, text);
}

// The sizes must be compared first, because std::equal reads as many elements of b as a has. Order
// counts, names do not: a phone that only changes its name does not make the lists differ.
bool sameIds(const std::vector<brovanelle::DeviceId>& a, const std::vector<brovanelle::PairedDevice>& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const auto& id, const auto& device) { return id == device.id; });
}
} // namespace

PairingPanel::PairingPanel(BrovanelleProcessor& owner) : processor(&owner)
{
    stylePanelLabel(titleLabel, 20.0f, palette::text, true, juce::Justification::centredLeft);
    stylePanelLabel(instructionsLabel, 12.0f, palette::secondaryText, false,
                    juce::Justification::centredLeft);
    stylePanelLabel(noCameraLabel, 11.0f, palette::secondaryText, false, juce::Justification::centred);
    stylePanelLabel(codeLabel, 30.0f, palette::accent, true, juce::Justification::centred);
    stylePanelLabel(expiryLabel, 11.0f, palette::secondaryText, false, juce::Justification::centred);
    stylePanelLabel(requestLabel, 13.0f, palette::text, true, juce::Justification::centredLeft);
    // The lines that name a phone draw every script its name may hold.
    instructionsLabel.setFont(linkedFont(12.0f));
    // These two fonts must be set after stylePanelLabel, which gives each label a font of its own.
    requestLabel.setFont(linkedFont(13.0f, true));
    stylePanelLabel(pairedCaption, 11.0f, palette::secondaryText, false, juce::Justification::centredLeft);
    stylePanelLabel(noneYetLabel, 12.0f, palette::secondaryText, false, juce::Justification::centredLeft);
    titleLabel.setText("Pair a phone", juce::dontSendNotification);
    instructionsLabel.setText(
        utf8("In Brovanelle on the phone, open Sources \xE2\x86\x92 Pair with QR code, and scan this code."),
        juce::dontSendNotification);
    instructionsLabel.setMinimumHorizontalScale(1.0f); // wraps rather than squeezes
    noCameraLabel.setText("No camera? Enter this code on the phone:", juce::dontSendNotification);
    pairedCaption.setText("Paired phones", juce::dontSendNotification);
    noneYetLabel.setText("None yet", juce::dontSendNotification);

    // The IDs are not displayed; they let a child be found with findChildWithID.
    titleLabel.setComponentID("title");
    instructionsLabel.setComponentID("instructions");
    noCameraLabel.setComponentID("noCamera");
    codeLabel.setComponentID("code");
    expiryLabel.setComponentID("expiry");
    requestLabel.setComponentID("request");
    pairedCaption.setComponentID("pairedCaption");
    noneYetLabel.setComponentID("noneYet");
    qrView.setComponentID("qr");
    doneButton.setComponentID("done");
    pairButton.setComponentID("pair");
    denyButton.setComponentID("deny");

    addAndMakeVisible(qrView);

    doneButton.setButtonText("Done");
    pairButton.setButtonText("Pair");
    denyButton.setButtonText("Deny");
    for (auto* button : {&doneButton, &pairButton, &denyButton})
    {
        styleButton(*button, palette::surface, palette::text);
        addAndMakeVisible(*button);
    }
    // Must follow the loop, which gives this button the same colours as the other two.
    styleButton(pairButton, palette::accent, juce::Colours::black);

    // The session is closed before onClose runs, and no member is used after onClose.
    doneButton.onClick = [this]
    {
        processor->closePairing();
        if (onClose)
            onClose();
    };
    // Answers the request stored by the last refresh; 0 means none is waiting. The card stays up
    // until a refresh finds that request gone.
    pairButton.onClick = [this]
    {
        if (pendingRequestId != 0)
            processor->respondToPairing(pendingRequestId, true);
    };
    denyButton.onClick = [this]
    {
        if (pendingRequestId != 0)
            processor->respondToPairing(pendingRequestId, false);
    };

    // Must be filled before the first refresh, which would otherwise take every phone paired
    // earlier for a new one and announce success at once.
    for (const auto& device : processor->getPairedDevices())
        pairedAtOpening.push_back({device.id, device.pairedAt});

    refresh();
}

PairingPanel::~PairingPanel() = default;

// Also makes the label a visible child, so refresh and rebuildPairedList have to hide the ones
// that do not apply. Clicks pass through the label to what lies beneath.
void PairingPanel::stylePanelLabel(juce::Label& label, float height, juce::Colour colour, bool bold,
                                   juce::Justification justification)
{
    label.setFont(juce::Font(height, bold ? juce::Font::bold : juce::Font::plain));
    label.setColour(juce::Label::textColourId, colour);
    label.setJustificationType(justification);
    label.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(label);
}

void PairingPanel::refresh()
{
    // Once a phone has paired, the success text stays until the panel closes, and no second
    // closing timer is started.
    if (paired)
        return;

    const auto devices = processor->getPairedDevices();
    for (const auto& device : devices)
    {
        // Id and time must both match, so a phone that was already listed and pairs again counts
        // as new once its pairedAt differs.
        const bool known = std::any_of(
            pairedAtOpening.begin(), pairedAtOpening.end(),
            [&](const auto& before) { return before.id == device.id && before.pairedAt == device.pairedAt; });
        if (known)
            continue;
        paired = true;
        titleLabel.setText(utf8("\xE2\x9C\x93 Paired"), juce::dontSendNotification);
        titleLabel.setColour(juce::Label::textColourId, palette::accent);
        instructionsLabel.setText(pairingTexts::pairedText(device.name), juce::dontSendNotification);
        // The panel may be destroyed during the delay, for instance after a click on Done; the
        // SafePointer is then null and the callback does nothing.
        juce::Timer::callAfterDelay(closeDelayMs,
                                    [panel = juce::Component::SafePointer<PairingPanel>(this)]
                                    {
                                        if (panel != nullptr)
                                            panel->closeAfterPairing();
                                    });
        return;
    }

    // Read once, so that code, time left and request come from the same moment.
    const auto status = processor->getStatus();
    if (status.pairing.open)
    {
        qrView.setText(status.pairing.qrText);
        codeLabel.setText(pairingTexts::codeText(status.pairing.code), juce::dontSendNotification);
        expiryLabel.setText(pairingTexts::expiryText(status.pairingSecondsLeft), juce::dontSendNotification);
    }
    else
    {
        // An ended session's QR text and code are taken off the panel, so that nobody goes on
        // trying them.
        qrView.setText({});
        codeLabel.setText(utf8("\xE2\x80\x94"), juce::dontSendNotification);
        expiryLabel.setText("Pairing closed. Close and click Pair phone again.", juce::dontSendNotification);
    }

    // Noted before the id is overwritten. Going from request 5 to request 6 is no change of
    // visibility, so the layout stays and only the text is renewed.
    const bool wasShown = pendingRequestId != 0;
    if (status.pending.empty())
        pendingRequestId = 0;
    else
    {
        // One request is shown at a time, the first in the list; the next one appears after this
        // one has left it. The check code comes from the session, not from the request.
        pendingRequestId = status.pending.front().requestId;
        pendingName = status.pending.front().name;
        pendingCheckCode = status.pairing.sas;
    }
    const bool shown = pendingRequestId != 0;
    requestLabel.setVisible(shown);
    pairButton.setVisible(shown);
    denyButton.setVisible(shown);
    if (shown != wasShown)
    {
        // Visibility must be set before this, because resized and paint both ask requestLabel
        // whether to make room for the card. The repaint draws or removes the card's background.
        resized();
        repaint();
    }
    if (shown)
        showPendingRequest();

    ++refreshCount;
    // True for counts 1, 6, 11 and so on, so the list is compared on one refresh in five.
    if (refreshCount % 5 == 1)
        rebuildPairedList();
}

// Fits the text to the label's inner width, so it must run again when the width changes as well as
// when the request does; resized and refresh each call it.
void PairingPanel::showPendingRequest()
{
    const auto area = requestLabel.getBorderSize().subtractedFrom(requestLabel.getLocalBounds());
    requestLabel.setText(pairingTexts::requestText(pendingName, pendingCheckCode, requestLabel.getFont(),
                                                   static_cast<float>(area.getWidth())),
                         juce::dontSendNotification);
}

void PairingPanel::closeAfterPairing()
{
    processor->closePairing();
    if (onClose)
        onClose();
}

void PairingPanel::rebuildPairedList()
{
    const auto devices = processor->getPairedDevices();
    // Leaving an unchanged list alone keeps its buttons alive, so a rebuild does not delete a
    // Forget button while it is being pressed.
    if (!listStale && sameIds(shownIds, devices))
        return;
    listStale = false;

    shownIds.clear();
    rows.clear(); // each row's label and button leave the panel with it
    for (const auto& device : devices)
    {
        shownIds.push_back(device.id);
        PairedRow row;
        row.id = device.id;
        row.label = std::make_unique<juce::Label>();
        row.label->setText(device.name.empty() ? juce::String("Phone") : pairingTexts::phoneName(device.name),
                           juce::dontSendNotification);
        row.label->setColour(juce::Label::textColourId, palette::text);
        row.label->setFont(linkedFont(13.0f));
        row.label->setComponentID("pairedName");
        row.forgetButton = std::make_unique<juce::TextButton>("Forget");
        styleButton(*row.forgetButton, palette::surface, forgetTextColour);
        row.forgetButton->setComponentID("forget");
        // The id is captured by copy, because device belongs to a local list that is gone when the
        // button is clicked.
        row.forgetButton->onClick = [this, id = device.id] { forgetPhone(id); };
        addAndMakeVisible(*row.label);
        addAndMakeVisible(*row.forgetButton);
        rows.push_back(std::move(row));
    }
    noneYetLabel.setVisible(rows.empty());
    // The new rows have no bounds yet, and the list's height depends on their number.
    resized();
}

void PairingPanel::forgetPhone(const brovanelle::DeviceId& id)
{
    processor->forgetDevice(id); // a store error leaves the phone listed; nothing more to show
    // The row goes at the next refresh, never inside its own button's click.
    listStale = true;
    // Clearing the ids alone would not do: after the last phone is forgotten, the empty list would
    // equal the cleared ids and its row would stay. listStale forces the rebuild.
    shownIds.clear();
    // The next refresh counts to 1, and 1 % 5 == 1 lets it rebuild the list at once instead of up
    // to five refreshes later.
    refreshCount = 0;
}

// Cuts the title and instructions from the top, then the list, the card and the code lines from
// the bottom; the QR view gets what is left between them.
void PairingPanel::resized()
{
    auto inner =
        getLocalBounds().withTrimmedLeft(20).withTrimmedRight(20).withTrimmedTop(16).withTrimmedBottom(16);
    const int width = inner.getWidth();

    auto top = inner.removeFromTop(28);
    doneButton.setBounds(top.removeFromRight(sideButtonWidth).reduced(0, 2));
    titleLabel.setBounds(top);
    instructionsLabel.setBounds(inner.removeFromTop(34));
    inner.removeFromTop(6);
    auto middle = inner;

    // 20 for the caption, 4 spare and at least one row: no phones or one take 50, three take 102.
    // The minimum of one row leaves room for "None yet".
    auto list = middle.removeFromBottom(std::max(static_cast<int>(rows.size()), 1) * rowHeight + 24);
    pairedCaption.setBounds(list.removeFromTop(20));
    // Shares its place with the first row; rebuildPairedList shows it only when there are no rows.
    noneYetLabel.setBounds(list.withHeight(std::min(24, list.getHeight())));
    for (auto& row : rows)
    {
        auto line = list.removeFromTop(rowHeight);
        row.forgetButton->setBounds(line.removeFromRight(sideButtonWidth).reduced(0, 2));
        row.label->setBounds(line.withWidth(std::max(width - sideButtonWidth, 0)));
    }

    if (requestLabel.isVisible())
    {
        // The card's 78 less 8 above and below leaves 62, exactly the label's 34 and the buttons'
        // 28. A change to one of these needs the others adjusted.
        auto card = middle.removeFromBottom(78);
        middle.removeFromBottom(6);
        card = card.reduced(10, 8);
        requestLabel.setBounds(card.removeFromTop(34));
        auto buttons = card.removeFromTop(28);
        pairButton.setBounds(buttons.removeFromRight(90));
        buttons.removeFromRight(8);
        denyButton.setBounds(buttons.removeFromRight(90));
        // The label's width is known only now, so the text is fitted again.
        showPendingRequest();
    }

    expiryLabel.setBounds(middle.removeFromBottom(16));
    codeLabel.setBounds(middle.removeFromBottom(38));
    noCameraLabel.setBounds(middle.removeFromBottom(16));
    middle.removeFromBottom(6);
    // A request card takes 84 from this view's height, 78 and a gap of 6.
    qrView.setBounds(middle);
}

void PairingPanel::paint(juce::Graphics& g)
{
    g.fillAll(palette::background);
    if (requestLabel.isVisible())
    {
        const auto line = requestLabel.getBounds().toFloat();
        const auto buttons = pairButton.getBounds().toFloat();
        g.setColour(palette::surface);
        // Adds back the 10 and 8 by which resized shrank the card, so the background covers the
        // card's full area; the margins must be changed in both places.
        g.fillRoundedRectangle(
            juce::Rectangle<float>::leftTopRightBottom(line.getX() - 10.0f, line.getY() - 8.0f,
                                                       line.getRight() + 10.0f, buttons.getBottom() + 8.0f),
            10.0f);
    }
}
