// What the editor does once built: its timer, the status refresh, the height that follows the content,
// the update link, and the actions behind its buttons.
#include "interface/BrovanelleEditor.h"

#include "interface/EditorView.h"
#include "interface/PairingTexts.h"
#include "interface/Palette.h"
#include "processor/BrovanelleProcessor.h"

using pairingTexts::utf8;

namespace
{
const juce::Colour lockedNameColour = palette::text.withAlpha(0.75f);
// Beyond this many ticks the meter has long settled (its clip latch is kept by the last step).
constexpr int maxMeterSteps = 10000;

// Tells whenever the component or a parent of it is shown or hidden, or put on or taken off the desktop.
class ShowingWatcher final : public juce::ComponentMovementWatcher
{
public:
    ShowingWatcher(juce::Component& watched, std::function<void()> changed)
        : juce::ComponentMovementWatcher(&watched), onChange(std::move(changed))
    {
    }
    void componentMovedOrResized(bool, bool) override {}
    void componentPeerChanged() override { onChange(); }
    void componentVisibilityChanged() override { onChange(); }

private:
    std::function<void()> onChange;
};
} // namespace

void BrovanelleEditor::watchShowing()
{
    showingWatcher = std::make_unique<ShowingWatcher>(*this, [this] { followShowing(); });
    followShowing();
}

// Every parent visible, on a window of the desktop. A minimised window still counts (JUCE's isShowing
// would ask the window manager), so that the rest never outlasts a window that is back on screen.
bool BrovanelleEditor::isOnScreen() const
{
    for (const juce::Component* component = this; component != nullptr;
         component = component->getParentComponent())
        if (!component->isVisible())
            return false;
    return getPeer() != nullptr;
}

void BrovanelleEditor::followShowing()
{
    const bool onScreen = isOnScreen();
    everShown = everShown || onScreen;
    const bool rest = everShown && !onScreen;
    if (rest == resting)
        return;
    resting = rest;
    if (!resting)
    {
        stepMeter(ticksSinceLastStep());
        refreshStatus();
        refreshUpdateLink();
        if (pairingPanel != nullptr)
            pairingPanel->refresh();
    }
    paceTimer();
}

// An open pairing panel keeps the full pace, hidden or not, so that a pairing made meanwhile still
// closes it on time.
void BrovanelleEditor::paceTimer()
{
    const int interval = resting && pairingPanel == nullptr ? restingTimerIntervalMs : timerIntervalMs;
    if (getTimerInterval() != interval)
        startTimer(interval);
}

int BrovanelleEditor::ticksSinceLastStep() const
{
    const double elapsed = juce::Time::getMillisecondCounterHiRes() - lastStepMs;
    return juce::jlimit(1, maxMeterSteps, juce::roundToInt(elapsed / timerIntervalMs));
}

void BrovanelleEditor::stepMeter(int ticks)
{
    lastStepMs = juce::Time::getMillisecondCounterHiRes();
    const auto peaks = processor.takePeaks();
    for (int i = 1; i < ticks; ++i)
        meter.update(0.0f, 0.0f);
    meter.update(peaks.left, peaks.right);
}

void BrovanelleEditor::timerCallback()
{
    if (resting && pairingPanel == nullptr)
    {
        followShowing(); // cheap: a change of the window that went unnoticed ends the rest here
        if (resting)
            stepMeter(ticksSinceLastStep());
        return;
    }
    stepMeter(1);

    ++tickCount;
    if (tickCount % 6 != 0)
        return;
    refreshStatus();
    if (tickCount % 30 == 0)
        refreshUpdateLink();
    if (pairingPanel != nullptr)
        pairingPanel->refresh();
}

void BrovanelleEditor::refreshStatus()
{
    EditorSnapshot snapshot;
    snapshot.sharing = processor.sharing.load();
    if (snapshot.sharing)
        startFailure.clear();
    snapshot.standalone = processor.isStandalone();
    snapshot.startFailure = startFailure;
    followCustomName();

    const auto defaultName = processor.getDefaultName();
    if (defaultName != shownDefaultName)
    {
        shownDefaultName = defaultName;
        nameEditor.setTextToShowWhenEmpty(defaultName, lockedNameColour);
        nameEditor.repaint();
    }

    snapshot.status = processor.getStatus();
    if (snapshot.standalone)
        readStandaloneState(snapshot);
    snapshot.layoutName = processor.getLayoutName();
    snapshot.sourceRate = processor.getSourceRate();
    if (snapshot.sharing && snapshot.status.port != 0)
        snapshot.localAddress = juce::IPAddress::getLocalAddress().toString();

    applyView(describeEditor(snapshot));
    if (snapshot.standalone)
        refreshInputControls();
    updateHeight();
}

void BrovanelleEditor::followCustomName()
{
    const auto name = processor.getCustomName();
    // While the user types, and until the field has told its change, the field keeps its text (the
    // processor trims the spaces at the ends, and a space typed last must stay); a name set from
    // elsewhere meanwhile still wins.
    const bool editing = nameEditor.hasKeyboardFocus(true) && !nameEditor.isReadOnly();
    const bool untold = nameEditor.getText() != agreedText;
    if (name == agreedName && (editing || untold))
        return;
    agreedName = name;
    if (nameEditor.getText() != name)
        nameEditor.setText(name, false);
    agreedText = nameEditor.getText();
}

// Copies the view into the components. Texts and toggle states are set without notification, so
// that a refresh is not taken for a user's action.
void BrovanelleEditor::applyView(const EditorView& view)
{
    startStopButton.setButtonText(view.startStopText);
    startStopButton.setToggleState(view.sharing, juce::dontSendNotification);
    nameEditor.setReadOnly(view.nameLocked);
    const auto nameColour = view.nameLocked ? lockedNameColour : palette::text;
    // Passing true below also stores the colour as the field's textColourId, so this comparison
    // matches from then on and the text is recoloured only when the lock changes.
    if (nameEditor.findColour(juce::TextEditor::textColourId) != nameColour)
        nameEditor.applyColourToAllText(nameColour, true);
    nameHint.setText(view.nameHint, juce::dontSendNotification);

    statusLabel.setText(view.statusText, juce::dontSendNotification);
    statusLabel.setColour(juce::Label::textColourId, view.statusColour);
    // The badge is painted by the editor itself, so the header is repainted only when the badge
    // differs from the one on screen.
    if (view.badgeText != badgeText || view.badgeColour != badgeColour)
    {
        badgeText = view.badgeText;
        badgeColour = view.badgeColour;
        repaint(headerCard);
    }

    // Every row on a line of its own, the name cut where the whole does not fit, so that the label's
    // height counts the rows.
    juce::StringArray rows;
    const auto rowWidth = static_cast<float>(phonesLabel.getWidth());
    for (const auto& row : view.phoneRows)
        rows.add(fittedPhoneRow(row, phonesLabel.getFont(), rowWidth));
    phoneLineCount = rows.size();
    phonesLabel.setText(rows.joinIntoString("\n"), juce::dontSendNotification);

    if (processor.isStandalone())
        sourceBox.setEnabled(view.sourceChoiceEnabled);
    noticeLabel.setText(view.notice, juce::dontSendNotification);
    formatLabel.setText(view.formatText, juce::dontSendNotification);

    if (view.showAddress)
    {
        // The bare address is kept for copyAddress, since the label's text also carries the port.
        shownAddress = view.address;
        addressLabel.setText(view.addressText, juce::dontSendNotification);
        copyButton.setVisible(true);
    }
    else
    {
        addressLabel.setText({}, juce::dontSendNotification);
        copyButton.setVisible(false);
    }
    notesLabel.setText(view.notes, juce::dontSendNotification);
}

void BrovanelleEditor::updateHeight()
{
    // While the panel is open it sets the window's size. storedHeight must stay as it is, for
    // closePairingPanel to return to.
    if (pairingPanel != nullptr)
        return;
    // The layout runs first, so that contentHeight is compared for the current texts; zero means
    // no height is known yet.
    resized();
    if (contentHeight > 0 && contentHeight != getHeight())
    {
        storedHeight = contentHeight;
        setSize(getWidth(), contentHeight);
    }
}

void BrovanelleEditor::refreshUpdateLink()
{
    // Once the link is visible it is left alone, so it keeps the first update found for as long as
    // this editor exists.
    const auto update = updateCheck->getAvailableUpdate();
    if (update.version.isEmpty() || updateLink.isVisible())
        return;
    updateLink.setButtonText("Update available: " + update.version + utf8(" \xC2\xB7 Download"));
    updateLink.setURL(juce::URL(update.url));
    updateLink.setTooltip(update.url);
    updateLink.setVisible(true);
    updateHeight();
}

void BrovanelleEditor::toggleSharing()
{
    if (processor.sharing.load())
    {
        processor.stopSharing();
        refreshStatus();
        return;
    }
    juce::String error;
    if (!processor.startSharing(&error))
    {
        // Kept until sharing starts or is tried again, so that it can be read.
        startFailure = startFailureText(error);
        refreshStatus();
        return;
    }
    startFailure.clear();
    // The other path needs no refresh of its own here, because openPairingPanel ends with one.
    if (processor.getPairedDevices().empty())
        openPairingPanel(); // a first start with no paired phone goes straight to pairing
    else
        refreshStatus();
}

void BrovanelleEditor::openPairingPanel()
{
    if (!processor.sharing.load())
    {
        juce::String error;
        if (processor.startSharing(&error))
            startFailure.clear();
        else
            startFailure = startFailureText(error); // the panel shows that pairing is closed
    }
    if (processor.sharing.load())
        processor.openPairing();

    pairingPanel = std::make_unique<PairingPanel>(processor);
    pairingPanel->onClose =
        [editor = SafePointer<BrovanelleEditor>(this), panel = SafePointer<PairingPanel>(pairingPanel.get())]
    {
        // Posted, so that the panel is never deleted inside its own callbacks.
        juce::MessageManager::callAsync(
            [editor, panel]
            {
                if (editor != nullptr)
                    editor->closePairingPanel(panel.getComponent());
            });
    };
    setSize(editorWidth, std::max<int>(storedHeight, pairingHeight));
    addAndMakeVisible(*pairingPanel);
    pairingPanel->setBounds(getLocalBounds());
    refreshStatus();
    paceTimer();
}

void BrovanelleEditor::closePairingPanel(const PairingPanel* asking)
{
    // A panel that is gone, or was replaced meanwhile, closes nothing.
    if (asking == nullptr || asking != pairingPanel.get())
        return;
    pairingPanel.reset();
    setSize(editorWidth, storedHeight);
    refreshStatus();
    paceTimer();
}

void BrovanelleEditor::copyAddress()
{
    juce::SystemClipboard::copyTextToClipboard(shownAddress);
    copyButton.setButtonText("Copied");
    // The delayed call can outlive the editor, hence the safe pointer to the button.
    juce::Timer::callAfterDelay(copiedRevertMs,
                                [button = SafePointer<juce::TextButton>(&copyButton)]
                                {
                                    if (button != nullptr)
                                        button->setButtonText("Copy");
                                });
}
