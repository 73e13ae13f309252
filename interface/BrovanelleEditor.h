#pragma once

#include "interface/BrovanelleLook.h"
#include "interface/PairingPanel.h"
#include "interface/PeakMeter.h"
#include "interface/UpdateCheck.h"
#include "interface/WebLink.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>

class BrovanelleProcessor;
struct EditorSnapshot;
struct EditorView;

// The window content of both deliverables: the header with its badge, the name on the phone, Start/Stop
// Sharing, the status card with the phones and the stream format, the meter, Pair phone…, the notices,
// connecting by address, and the app and update links; in the standalone program also the source, the
// input and Mute. 420 pixels wide; its height follows the content. The pairing panel covers it while open.
//
// Message thread only. The engine is reached only through the processor, whose status copy is read
// every sixth tick of a 33 ms timer that also feeds the meter. Once it has been on screen, the editor
// rests while it is off screen (its window closed or taken off the desktop): the timer then only keeps
// the meter's ballistics, once a second, and nothing is read or drawn; the moment it shows again, the
// meter, the texts and an open pairing panel are brought up to date, before the window appears.
class BrovanelleEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    static constexpr int editorWidth = 420;
    static constexpr int pluginHeight = 490;
    static constexpr int standaloneHeight = 610;
    static constexpr int pairingHeight = 600;
    static constexpr int timerIntervalMs = 33;
    static constexpr int restingTimerIntervalMs = 1000;
    static constexpr int copiedRevertMs = 1500;

    explicit BrovanelleEditor(BrovanelleProcessor& processor);
    ~BrovanelleEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // Start/Stop Sharing, also from the tray.
    void toggleSharing();
    // Starts sharing if needed, opens the engine's pairing window and covers the editor with the panel.
    void openPairingPanel();

    // Rebuilds every status text from the processor's state; the timer calls it every sixth tick.
    void refreshStatus();
    // Shows the update link once an update is known; the timer calls it about once a second.
    void refreshUpdateLink();

    // The open pairing panel, null while closed; the program's tray reads it.
    std::unique_ptr<PairingPanel> pairingPanel;

private:
    void timerCallback() override;
    // Starts or ends the rest when the editor went on or off screen; the watcher calls it.
    void followShowing();
    void watchShowing();
    bool isOnScreen() const;
    void paceTimer();
    // The meter's steps for the timer ticks since the last one (one while shown), the peaks taken now
    // given to the last of them.
    void stepMeter(int ticks);
    int ticksSinceLastStep() const;
    void styleLabel(juce::Label& label, float height, juce::Colour colour, bool bold);
    void buildStandaloneControls();

    void applyView(const EditorView& view);
    void followCustomName();
    void refreshInputControls();
    void updateHeight();
    void closePairingPanel(const PairingPanel* asking);
    void copyAddress();
    void chooseInput();
    void chooseSource();
    void chooseMute();
    // The standalone program's source, input and capture, into the snapshot.
    void readStandaloneState(EditorSnapshot& snapshot);

    // Heights of the rows that grow with their texts, at least what the fixed layout gives them.
    int statusLineHeight() const;
    int phoneRowsHeight() const;
    int noticeHeight() const;
    int notesHeight() const;

    BrovanelleProcessor& processor;
    BrovanelleLook look;
    juce::Label headerTitle;
    juce::Label headerSubtitle;
    juce::Label nameCaption;
    juce::Label nameHint;
    juce::Label statusLabel;
    juce::Label notesLabel;
    juce::Label encryptedLabel;
    juce::Label sourceCaption;
    juce::Label noticeLabel;
    juce::Label phonesLabel;
    juce::Label formatLabel;
    juce::Label addressLabel;
    juce::TextButton copyButton;
    WebLink appLink;
    std::shared_ptr<UpdateCheck> updateCheck;
    WebLink updateLink;
    juce::String shownAddress;
    juce::String badgeText = "OFF";
    juce::Colour badgeColour;
    juce::Rectangle<int> headerCard, statusCard, meterCard;
    juce::ComboBox sourceBox;
    juce::ComboBox inputBox;
    juce::ToggleButton muteToggle;
    juce::Label sourceHint;
    juce::StringArray inputNames;
    // The input box's item that the editor itself selected last; a different one is the user's choice
    // whose change notification has not arrived yet.
    int shownInputId = 0;
    // The device last chosen in the box, until the processor reports it or a few refreshes have passed.
    juce::String chosenInput;
    int chosenInputRefreshes = 0;
    static constexpr int chosenInputPatience = 5;
    juce::TextEditor nameEditor;
    juce::TextButton startStopButton;
    juce::TextButton pairPhoneButton;
    std::int32_t storedHeight = 0;
    std::int32_t contentHeight = 0;
    PeakMeter meter;
    std::int32_t tickCount = 0;
    std::unique_ptr<juce::ComponentMovementWatcher> showingWatcher;
    bool everShown = false;
    bool resting = false;
    double lastStepMs = 0.0; // when the meter last stepped, on JUCE's high-resolution millisecond counter
    juce::String shownDefaultName;
    // The processor's custom name and the field's text when the two last agreed: a processor name that
    // differs was set from outside the field (a host restoring its state), a field text that differs was
    // typed or set and not yet told to the processor (the field tells in a message).
    juce::String agreedName;
    juce::String agreedText;
    // Why the last start of sharing failed, until sharing starts or is tried again.
    juce::String startFailure;
    // The phone rows as shown (each cut to one line), for the height they take.
    int phoneLineCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BrovanelleEditor)
};
