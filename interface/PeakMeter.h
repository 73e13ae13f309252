#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>

// One step of a channel's displayed level: jumps up to the peak at once, else falls by 0.6666667 dB,
// never below -100 dB (silence). A peak of 0, a negative one or NaN counts as silence; a peak above
// full scale (+infinity too) gives a level above 0 dB, which the bar shows as full.
float meterStep(float previousDb, float peak);

// The editor's two-channel level meter: a bar for the left and one for the right channel on a scale
// from -60 dB to 0 dB, each with a peak-hold marker and a clip dot that stays lit until the meter is
// clicked. The editor's 33 ms timer hands it the peaks of each tick. Message thread only.
class PeakMeter : public juce::Component
{
public:
    // Layout of a channel row.
    static constexpr int labelWidth = 14;
    static constexpr int barHeight = 12;
    static constexpr int clipDotSize = 12;
    static constexpr int rowSpacing = 20;
    // Ticks a new peak-hold stays before it falls.
    static constexpr std::int32_t holdTicksAtPeak = 45;

    // Opaque on the colour of the card it sits on, so that a repaint draws nothing behind it.
    PeakMeter() { setOpaque(true); }
    ~PeakMeter() override = default;

    // One tick: the largest absolute sample of each channel since the previous tick (linear). Repaints
    // only the rows whose drawing has changed, and gives their area (empty when none): a steady level
    // costs no drawing.
    juce::Rectangle<int> update(float peakLeft, float peakRight);

    void mouseDown(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;

    // What the meter shows, by channel (0 left, 1 right).
    float getLevelDb(int channel) const { return levelDb[channel]; }
    float getHoldDb(int channel) const { return holdDb[channel]; }
    std::int32_t getHoldTicks(int channel) const { return holdTicks[channel]; }
    bool isClipped(int channel) const { return clipped[channel]; }

private:
    // What paint draws of a channel, in the units it draws in.
    struct Drawn
    {
        int litWidth = 0;  // pixels of the bar lit; 0: none
        bool hold = false; // the hold marker, at holdX (its left edge)
        float holdX = 0.0f;
        bool holdRed = false;
        bool clip = false;
        bool operator==(const Drawn& other) const;
    };
    Drawn drawn(int channel) const;
    juce::Rectangle<float> barArea(int channel) const;
    // Everything a channel's row draws: its label, bar, hold marker and clip dot.
    juce::Rectangle<int> rowArea(int channel) const;

    std::array<float, 2> levelDb{-100.0f, -100.0f};
    std::array<float, 2> holdDb{-100.0f, -100.0f};
    std::array<std::int32_t, 2> holdTicks{0, 0};
    std::array<bool, 2> clipped{false, false};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PeakMeter)
};
