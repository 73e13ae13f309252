/*
 * Turns linear peaks into decibel levels that jump up and fall evenly, and draws them as two bars.
 * State changes only in update and mouseDown, each of which asks for a repaint; paint just reads
 * it. Falls and holds are counted in calls of update, not in time, so their speed depends on a
 * regular caller.
 */
#include "interface/PeakMeter.h"

#include "interface/Palette.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float silenceDb = -100.0f;
constexpr float scaleFloorDb = -60.0f;
// At 33 ms per tick this is about 20 dB a second, so a bar falls from 0 to -60 dB in 90 ticks,
// about 3 seconds.
constexpr float fallPerTickDb = 0.6666667f;

const juce::Colour meterRed{0xFFFF0000};

// Maps -60 dB to 0 and 0 dB to 1, so -30 dB gives 0.5; levels outside the scale stop at its ends.
float fractionOfScale(float db)
{
    return juce::jlimit(0.0f, 1.0f, (db - scaleFloorDb) / -scaleFloorDb);
}
} // namespace

float meterStep(float previousDb, float peak)
{
    // NaN fails both tests below and so stays at silence.
    float db = silenceDb;
    if (std::isinf(peak) && peak > 0.0f)
        db = 0.0f; // an infinite sample shows as full scale and falls from there, instead of sticking
    else if (peak > 0.0f)
        db = 20.0f * std::log10(peak);
    const float fall = std::max(previousDb - fallPerTickDb, silenceDb);
    // From -3 dB, a peak of 0.5 (about -6.02 dB) gives -3.67 dB, because the fall is still above
    // the new peak.
    return std::max(fall, db);
}

void PeakMeter::update(float peakLeft, float peakRight)
{
    const float peaks[2] = {peakLeft, peakRight};
    for (int c = 0; c < 2; ++c)
        levelDb[c] = meterStep(levelDb[c], peaks[c]);
    // Needs the levels computed just above. A level that reaches the marker restarts its 45 ticks,
    // about 1.5 seconds; after them the marker falls as fast as the bar but never below it.
    for (int c = 0; c < 2; ++c)
    {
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
    for (int c = 0; c < 2; ++c)
        if (peaks[c] > 1.0f)
            clipped[c] = true;
    repaint();
}

void PeakMeter::mouseDown(const juce::MouseEvent&)
{
    clipped = {false, false};
    repaint();
}

void PeakMeter::paint(juce::Graphics& g)
{
    const float width = static_cast<float>(getWidth());
    // The 40 pixels are 20 on the left for the letter and its gap, and 20 on the right for the
    // 12-pixel dot and a gap of 8.
    const juce::Rectangle<float> firstBar(static_cast<float>(labelWidth + 6), 0.0f,
                                          std::max(width - 40.0f, 0.0f), static_cast<float>(barHeight));
    const float barCorner = barHeight * 0.5f;
    const char* const names[2] = {"L", "R"};

    for (int c = 0; c < 2; ++c)
    {
        const int y = c * rowSpacing;
        const auto bar = firstBar.withY(static_cast<float>(y));

        g.setColour(palette::secondaryText);
        g.setFont(juce::Font(11.0f, juce::Font::bold));
        g.drawText(names[c], juce::Rectangle<int>(0, y, labelWidth, barHeight),
                   juce::Justification::centredLeft, false);

        g.setColour(palette::white.withAlpha(static_cast<juce::uint8>(0x14)));
        g.fillRoundedRectangle(bar, barCorner);

        const float lit = fractionOfScale(levelDb[c]);
        if (lit > 0.0f)
        {
            // The gradient spans the whole bar, so each colour sits at a fixed place on the scale.
            juce::ColourGradient gradient(juce::Colour(0xFF32CD32), bar.getX(), bar.getY(), meterRed,
                                          bar.getRight(), bar.getY(), false);
            gradient.addColour(0.7, juce::Colour(0xFF32CD32));
            gradient.addColour(0.85, juce::Colour(0xFFFFFF00));
            g.saveState();
            // Clipping the full bar, rather than drawing a shorter one, keeps its rounded left end
            // and the gradient's place. The restored state lifts the clip for the marker and the
            // dot.
            g.reduceClipRegion(juce::roundToInt(bar.getX()), y, juce::roundToInt(lit * bar.getWidth()),
                               barHeight);
            g.setGradientFill(gradient);
            g.fillRoundedRectangle(bar, barCorner);
            g.restoreState();
        }

        if (holdDb[c] > scaleFloorDb)
        {
            const float x = bar.getX() + fractionOfScale(holdDb[c]) * bar.getWidth();
            g.setColour(holdDb[c] > -0.1f ? meterRed
                                          : palette::white.withAlpha(static_cast<juce::uint8>(0xD9)));
            // Keeps the 2-pixel marker inside the bar at 0 dB.
            g.fillRect(juce::Rectangle<float>(std::min(bar.getRight() - 2.0f, x) - 1.0f,
                                              static_cast<float>(y), 2.0f, static_cast<float>(barHeight)));
        }

        g.setColour(clipped[c] ? meterRed : palette::white.withAlpha(static_cast<juce::uint8>(0x1A)));
        g.fillEllipse(width - clipDotSize, static_cast<float>(y), static_cast<float>(clipDotSize),
                      static_cast<float>(clipDotSize));
    }

    g.setColour(palette::secondaryText);
    g.setFont(juce::Font(10.0f, juce::Font::plain));
    for (const int value : {-48, -36, -24, -12, 0})
    {
        // Uses the same scale as the bars: -12 lies at 48 / 60, or 0.8 of the width.
        const float x = firstBar.getX() + static_cast<float>(value + 60) * firstBar.getWidth() / 60.0f;
        g.drawText(juce::String(value), juce::Rectangle<float>(x - 14.0f, 36.0f, 28.0f, 12.0f),
                   juce::Justification::centred, false);
    }
}
