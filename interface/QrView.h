#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <string>
#include <vector>

// Shows a text as a QR code (medium error correction), black on a white rounded square with a quiet
// zone of three modules on every side. Message thread only.
class QrView : public juce::Component
{
public:
    QrView() = default;
    ~QrView() override = default;

    // Encodes the text once; the same text again changes nothing. An empty text, or one too long for
    // any QR code, leaves only the white square.
    void setText(const std::string& newText);
    void paint(juce::Graphics& g) override;

    const std::string& getText() const { return text; }
    // Modules per side; 0 when nothing is encoded.
    std::int32_t getModuleCount() const { return size; }

private:
    std::string text;
    std::vector<bool> modules; // size x size, row-major, true = dark
    std::int32_t size = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QrView)
};
