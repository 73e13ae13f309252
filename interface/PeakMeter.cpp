/*
 * Turns each tick's two linear peaks into falling decibel levels and draws them as bars with hold
 * markers and clip dots. An update steps the levels first, then the holds, which follow the new
 * levels, then the clip flags. Both update and paint get their picture from drawn, so comparing
 * its result before and after a tick tells whether a row needs painting again. A click clears the
 * clip flags alone.
 */
#include "interface/PeakMeter.h"

#include "interface/Palette.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float silenceDb = -100.0f;
constexpr float scaleFloorDb = -60.0f;
constexpr float fallPerTickDb = 0.6666667f;

const juce::Colour meterRed{0xFFFF0000};

// Maps -60..0 dB linearly to 0..1 and clamps the rest: -15 dB gives 45 / 60 = 0.75, +6 dB gives 1.
float fractionOfScale(float db)
{
    return juce::jlimit(0.0f, 1.0f, (db - scaleFloorDb) / -scaleFloorDb);
}
} // namespace

float meterStep(float previousDb, float peak)
{
    // NaN fails both comparisons below and so keeps this value; zero never reaches the logarithm.
    float db = silenceDb;
    if (std::isinf(peak) && peak > 0.0f)
        db = 0.0f; // an infinite sample shows as full scale and falls from there, instead of sticking
    else if (peak > 0.0f)
        db = 20.0f * std::log10(peak);
    // From -10 dB, a peak of 0.1 (-20 dB) gives about -10.67 dB: the fall wins until the signal is
    // louder.
    const float fall = std::max(previousDb - fallPerTickDb, silenceDb);
    return std::max(fall, db);
}

// Must compare every field that paint uses; a field left out would change without a repaint.
bool PeakMeter::Drawn::operator==(const Drawn& other) const
{
    return litWidth == other.litWidth && hold == other.hold && holdX == other.holdX &&
           holdRed == other.holdRed && clip == other.clip;
}

juce::Rectangle<float> PeakMeter::barArea(int channel) const
{
    // At a width of 240 the bar runs from 20 to 220 and the clip dot starts at 228.
    return {static_cast<float>(labelWidth + 6), static_cast<float>(channel * rowSpacing),
            std::max(static_cast<float>(getWidth()) - 40.0f, 0.0f), static_cast<float>(barHeight)};
}

PeakMeter::Drawn PeakMeter::drawn(int c) const
{
    const auto bar = barArea(c);
    Drawn shown;
    if (const float lit = fractionOfScale(levelDb[c]); lit > 0.0f)
        shown.litWidth = juce::roundToInt(lit * bar.getWidth());
    if (holdDb[c] > scaleFloorDb)
    {
        const float x = bar.getX() + fractionOfScale(holdDb[c]) * bar.getWidth();
        shown.hold = true;
        // Keeps the 2-pixel marker inside the bar: with a right edge of 220, a hold at 0 dB is
        // drawn from 217 to 219.
        shown.holdX = std::min(bar.getRight() - 2.0f, x) - 1.0f;
        shown.holdRed = holdDb[c] > -0.1f;
    }
    shown.clip = clipped[c];
    return shown;
}

// The rows end at y = 32, above the scale numbers at 36, so a tick's repaint leaves those out.
juce::Rectangle<int> PeakMeter::rowArea(int channel) const
{
    return {0, channel * rowSpacing, getWidth(), barHeight};
}

juce::Rectangle<int> PeakMeter::update(float peakLeft, float peakRight)
{
    // Taken before any state changes, as the comparison at the end needs the old picture.
    const Drawn before[2] = {drawn(0), drawn(1)};
    const float peaks[2] = {peakLeft, peakRight};
    for (int c = 0; c < 2; ++c)
        levelDb[c] = meterStep(levelDb[c], peaks[c]);
    for (int c = 0; c < 2; ++c)
    {
        // An equal level also restarts the count, so a steady signal keeps its marker in place.
        if (levelDb[c] >= holdDb[c])
        {
            holdDb[c] = levelDb[c];
            holdTicks[c] = holdTicksAtPeak;
        }
        else if (holdTicks[c] > 0)
            --holdTicks[c];
        else
            holdDb[c] = std::max(holdDb[c] - fallPerTickDb, levelDb[c]);
    }
    // Exactly 1.0 does not light the dot, only a peak above it.
    for (int c = 0; c < 2; ++c)
        if (peaks[c] > 1.0f)
            clipped[c] = true;
    juce::Rectangle<int> changed;
    for (int c = 0; c < 2; ++c)
        if (!(drawn(c) == before[c]))
            changed = changed.isEmpty() ? rowArea(c) : changed.getUnion(rowArea(c));
    if (!changed.isEmpty())
        repaint(changed);
    return changed;
}

void PeakMeter::mouseDown(const juce::MouseEvent&)
{
    clipped = {false, false};
    repaint();
}

void PeakMeter::paint(juce::Graphics& g)
{
    const float width = static_cast<float>(getWidth());
    const auto firstBar = barArea(0);
    const float barCorner = barHeight * 0.5f;
    const char* const names[2] = {"L", "R"};
    g.fillAll(palette::card);

    for (int c = 0; c < 2; ++c)
    {
        const int y = c * rowSpacing;
        const auto bar = barArea(c);
        const Drawn shown = drawn(c);

        g.setColour(palette::secondaryText);
        g.setFont(juce::Font(11.0f, juce::Font::bold));
        g.drawText(names[c], juce::Rectangle<int>(0, y, labelWidth, barHeight),
                   juce::Justification::centredLeft, false);

        g.setColour(palette::white.withAlpha(static_cast<juce::uint8>(0x14)));
        g.fillRoundedRectangle(bar, barCorner);

        if (shown.litWidth > 0)
        {
            // The gradient spans the whole bar, so each colour sits at a fixed place on the scale.
            juce::ColourGradient gradient(juce::Colour(0xFF32CD32), bar.getX(), bar.getY(), meterRed,
                                          bar.getRight(), bar.getY(), false);
            // Green holds up to 0.7 (-18 dB), then blends to yellow at 0.85 (-9 dB) and red at 0
            // dB.
            gradient.addColour(0.7, juce::Colour(0xFF32CD32));
            gradient.addColour(0.85, juce::Colour(0xFFFFFF00));
            g.saveState();
            // Clipping cuts the full-width shape at the lit width; the saved state is restored so
            // that the marker and dot are not cut too.
            g.reduceClipRegion(juce::roundToInt(bar.getX()), y, shown.litWidth, barHeight);
            g.setGradientFill(gradient);
            g.fillRoundedRectangle(bar, barCorner);
            g.restoreState();
        }

        if (shown.hold)
        {
            g.setColour(shown.holdRed ? meterRed : palette::white.withAlpha(static_cast<juce::uint8>(0xD9)));
            g.fillRect(juce::Rectangle<float>(shown.holdX, static_cast<float>(y), 2.0f,
                                              static_cast<float>(barHeight)));
        }

        g.setColour(shown.clip ? meterRed : palette::white.withAlpha(static_cast<juce::uint8>(0x1A)));
        g.fillEllipse(width - clipDotSize, static_cast<float>(y), static_cast<float>(clipDotSize),
                      static_cast<float>(clipDotSize));
    }

    g.setColour(palette::secondaryText);
    g.setFont(juce::Font(10.0f, juce::Font::plain));
    for (const int value : {-48, -36, -24, -12, 0})
    {
        // Same mapping as fractionOfScale: -48 lands at 12 / 60, a fifth of the bar.
        const float x = firstBar.getX() + static_cast<float>(value + 60) * firstBar.getWidth() / 60.0f;
        g.drawText(juce::String(value), juce::Rectangle<float>(x - 14.0f, 36.0f, 28.0f, 12.0f),
                   juce::Justification::centred, false);
    }
}
