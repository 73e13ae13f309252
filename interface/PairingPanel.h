#pragma once

#include "engine/store/DeviceId.h"
#include "interface/QrView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BrovanelleProcessor;

// The overlay that covers the editor while the user pairs a phone: the pairing URI as a QR code, the
// six-digit code and the time left, a phone waiting for approval with the check code it must show, and
// the paired phones with a Forget button each. It notices a phone that paired while it was open, says
// so, and 1200 ms later closes the engine's pairing window and asks to be closed through onClose.
//
// The editor creates it, calls refresh about every 198 ms and deletes it in a posted message; the panel
// never deletes itself, and its delayed callback holds a SafePointer. It reaches the engine only through
// the processor. Message thread only.
class PairingPanel : public juce::Component
{
public:
    // Set by the editor; called by Done and by the close after a pairing. Must not delete the panel
    // directly (post the deletion instead).
    std::function<void()> onClose;

    explicit PairingPanel(BrovanelleProcessor& processor);
    ~PairingPanel() override;

    // Brings the panel up to date with the engine's status and the paired-device list.
    void refresh();

    void paint(juce::Graphics& g) override;
    void resized() override;

    // How long the panel shows a new pairing before it asks to be closed.
    static constexpr int closeDelayMs = 1200;

private:
    struct PairedRow
    {
        brovanelle::DeviceId id{};
        std::unique_ptr<juce::Label> label;
        std::unique_ptr<juce::TextButton> forgetButton;
    };
    // A paired phone as it was when the panel opened.
    struct KnownPairing
    {
        brovanelle::DeviceId id{};
        std::int64_t pairedAt = 0;
    };

    void rebuildPairedList();
    void forgetPhone(const brovanelle::DeviceId& id);
    void stylePanelLabel(juce::Label& label, float height, juce::Colour colour, bool bold,
                         juce::Justification justification);
    void showPendingRequest();
    void closeAfterPairing();

    BrovanelleProcessor* processor; // not owned; outlives the panel
    juce::Label titleLabel;
    juce::Label instructionsLabel;
    juce::Label codeLabel;
    juce::Label noCameraLabel;
    juce::Label expiryLabel;
    juce::Label requestLabel;
    juce::Label pairedCaption;
    juce::Label noneYetLabel;
    juce::TextButton doneButton;
    juce::TextButton pairButton;
    juce::TextButton denyButton;
    QrView qrView;
    std::uint64_t pendingRequestId = 0; // first waiting request, 0 when none
    // The paired list when the panel opened: a phone that is new to it, or whose pairing time was
    // renewed, paired while the panel was open. No wall-clock comparison, so a clock change fakes none.
    std::vector<KnownPairing> pairedAtOpening;
    bool paired = false;
    std::vector<PairedRow> rows; // in the order of the paired-device list
    std::vector<brovanelle::DeviceId> shownIds;
    bool listStale = false; // a Forget happened since the last rebuild
    std::int32_t refreshCount = 0;
    // The waiting phone's name and the check code, kept to fit the card's text to its width.
    std::string pendingName;
    std::string pendingCheckCode;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PairingPanel)
};
