// The meter's ballistics, hold and clip latch, and where its painting puts each shape.
#include "interface/PeakMeter.h"
#include "interface/BrovanelleLook.h"
#include "interface/Palette.h"

#include "tests/interface/InterfaceTestSupport.h"
#include "tests/interface/SnapshotChecks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using brovanelle::test::RecordingContext;

namespace
{

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Feeds both channels peaks of zero, one update per tick, so levels and holds fall by the meter's
// own rules. The repaint area that update returns is ignored here.
void silence(PeakMeter& meter, int ticks)
{
    for (int i = 0; i < ticks; ++i)
        meter.update(0.0f, 0.0f);
}

TEST(PeakMeter, StepJumpsUpAtOnceAndFallsTwoThirdsOfADecibelATick)
{
    // Each row gives the level before a tick, the peak of that tick and the level after it. The
    // result is the louder of the peak's own level and the old level less two thirds of a decibel,
    // with a floor at -100: from -10 dB a peak of 0.1 (-20 dB) gives -10.667, and from -99.5 the
    // fall stops at the floor. Plus infinity counts as 0 dB, so it can't lift or hold a level that
    // is still above that.
    const struct
    {
        const char* name;
        float previous;
        float peak;
        float expected;
    } cases[] = {
        {"full scale from silence", -100.0f, 1.0f, 0.0f},
        {"half scale", -100.0f, 0.5f, -6.0206f},
        {"a louder level falls", -10.0f, 0.0f, -10.6666667f},
        {"a quiet peak under a falling level", -10.0f, 0.1f, -10.6666667f},
        {"never below silence", -99.5f, 0.0f, -100.0f},
        {"zero is silence", -100.0f, 0.0f, -100.0f},
        {"a negative peak is silence", -100.0f, -0.5f, -100.0f},
        {"NaN is silence", -100.0f, nan, -100.0f},
        {"minus infinity is silence", -100.0f, -inf, -100.0f},
        {"above full scale", -100.0f, 2.0f, 6.0206f},
        {"plus infinity shows full scale", -100.0f, inf, 0.0f},
        {"plus infinity under a louder level", 6.0f, inf, 5.3333333f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(meterStep(c.previous, c.peak), c.expected, 1e-4f) << c.name;
}

TEST(PeakMeter, FallsFromFullScaleToTheBottomOfTheScaleInNinetyTicks)
{
    PeakMeter meter;
    meter.update(1.0f, 1.0f);
    // After 89 ticks the level is at about -59.33 dB, one step short of the bottom of the scale.
    silence(meter, 89);
    EXPECT_GT(meter.getLevelDb(0), -60.0f);
    silence(meter, 1);
    // A tolerance is needed because ninety float subtractions gather rounding error.
    EXPECT_NEAR(meter.getLevelDb(0), -60.0f, 1e-3f);
    // The remaining 40 dB take 60 ticks; the extra one absorbs rounding, so the level sits on the
    // floor and can be compared exactly.
    silence(meter, 61);
    EXPECT_EQ(meter.getLevelDb(0), -100.0f);
    EXPECT_EQ(meter.getLevelDb(1), -100.0f);
}

TEST(PeakMeter, InfinitePeakDoesNotStickAtFullScale)
{
    PeakMeter meter;
    meter.update(inf, 0.5f);
    EXPECT_TRUE(meter.isClipped(0)) << "an infinite sample is an over";
    // The hold is the slower of the two: 45 ticks of rest and 150 of falling make 195, so 200
    // bring both to the floor. A stored infinity would stay infinite however often the fall was
    // taken from it.
    silence(meter, 200);
    EXPECT_EQ(meter.getLevelDb(0), -100.0f);
    EXPECT_EQ(meter.getHoldDb(0), -100.0f);
}

TEST(PeakMeter, HoldStaysFortyFiveTicksThenFallsButNeverBelowTheLevel)
{
    PeakMeter meter;
    meter.update(1.0f, 0.1f);
    EXPECT_EQ(meter.getHoldDb(0), 0.0f);
    silence(meter, 45);
    EXPECT_EQ(meter.getHoldDb(0), 0.0f) << "still held";
    silence(meter, 1);
    EXPECT_NEAR(meter.getHoldDb(0), -0.6666667f, 1e-5f);

    // A steady level holds the marker on it.
    PeakMeter steady;
    for (int i = 0; i < 100; ++i)
        steady.update(0.5f, 0.5f);
    EXPECT_NEAR(steady.getHoldDb(0), steady.getLevelDb(0), 1e-5f);

    // A falling hold stops at a level that is still there.
    PeakMeter resting;
    resting.update(1.0f, 1.0f);
    // The hold needs 45 ticks of rest and 30 of falling to get from 0 to -20 dB, so 200 leave it
    // resting on the level for a long time.
    for (int i = 0; i < 200; ++i)
        resting.update(0.1f, 0.1f);
    EXPECT_NEAR(resting.getHoldDb(0), -20.0f, 1e-4f);
    EXPECT_NEAR(resting.getLevelDb(0), -20.0f, 1e-4f);
}

TEST(PeakMeter, ClipLatchesAboveFullScaleUntilAClick)
{
    PeakMeter meter;
    // NaN on the right checks that a peak which is no number doesn't latch, while the left sits
    // exactly on the limit.
    meter.update(1.0f, nan);
    EXPECT_FALSE(meter.isClipped(0)) << "exactly full scale is no over";
    EXPECT_FALSE(meter.isClipped(1));
    meter.update(1.0001f, 0.0f);
    EXPECT_TRUE(meter.isClipped(0));
    EXPECT_FALSE(meter.isClipped(1)) << "each channel latches on its own";
    silence(meter, 500);
    EXPECT_TRUE(meter.isClipped(0)) << "the latch outlives the level";
    // Latches the right channel too, so that the click below has two latches to clear.
    meter.update(0.0f, 3.0f);

    const auto now = juce::Time::getCurrentTime();
    // The event is built by hand and passed straight to mouseDown, so no window or message loop is
    // needed. It lies at the meter's origin, not on a clip dot, and still has to clear both
    // channels.
    const juce::MouseEvent click(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 1.0f, 0.0f, 0.0f,
                                 0.0f, 0.0f, &meter, &meter, now, {}, now, 1, false);
    meter.mouseDown(click);
    EXPECT_FALSE(meter.isClipped(0));
    EXPECT_FALSE(meter.isClipped(1));
}

// What the meter shows, pixel by pixel, at its size in the editor on a display of that scale.
juce::Image picture(PeakMeter& meter, float scale)
{
    meter.setSize(356, 54);
    // The image starts fully transparent and is painted whole each time, so two pictures differ
    // only where the meter draws something different.
    juce::Image image(juce::Image::ARGB, juce::roundToInt(356 * scale), juce::roundToInt(54 * scale), true);
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(scale));
    meter.paint(g);
    return image;
}

// The pictures differ nowhere outside `repainted` (in the meter's own pixels, scaled).
bool sameOutside(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> repainted, float scale)
{
    // Both images must have the same size, because the loops take their range from the first
    // alone.
    const juce::Image::BitmapData first(a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData second(b, juce::Image::BitmapData::readOnly);
    // Rounds outwards, so a pixel that is only partly inside the repainted area counts as
    // repainted. An empty area contains no pixel, and then a single changed pixel is enough to
    // fail.
    const auto scaled = (repainted.toFloat() * scale).getSmallestIntegerContainer();
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (!scaled.contains(x, y) && first.getPixelColour(x, y) != second.getPixelColour(x, y))
                return false;
    return true;
}

TEST(PeakMeter, RepaintsWhereWhatItShowsChangesButNotForASteadyLevel)
{
    const auto repeat = [](std::vector<float> peaks, int times)
    {
        std::vector<float> all;
        for (int i = 0; i < times; ++i)
            all.insert(all.end(), peaks.begin(), peaks.end());
        return all;
    };
    // One full-scale tick and then 259 silent ones, enough for the level and the hold to fall all
    // the way to the floor.
    std::vector<float> burst{1.0f};
    burst.resize(260, 0.0f);
    std::vector<float> rising;
    // Each tick is about 0.086 dB louder, which moves the lit edge by less than half a pixel at
    // scale 1. The run goes from about -66 dB, below the scale, to over +9 dB, so the
    // half-strength right channel passes full scale as well.
    for (float peak = 0.0005f; peak < 3.0f; peak *= 1.01f)
        rising.push_back(peak);
    const struct
    {
        const char* name;
        std::vector<float> peaks; // the left channel's, tick by tick; the right one gets half of it
    } cases[] = {
        {"a steady level", repeat({0.5f}, 60)},
        {"a tone's peaks a hair apart", repeat({0.5f, 0.49999f, 0.50001f, 0.5f}, 30)},
        {"a burst, then silence", burst},
        {"rising into an over", rising},
        {"overs between steady ticks", repeat({0.5f, 1.5f, 0.5f, 0.5f}, 10)},
        {"silence and what counts as silence", {0.0f, nan, -1.0f, -inf, 0.0f}},
        {"infinity", repeat({inf, 0.0f, 0.0f}, 20)},
    };
    for (const float scale : {1.0f, 2.0f})
        for (const auto& c : cases)
        {
            PeakMeter meter;
            // The picture before the first update is the baseline; after that, each tick is
            // compared with the one before it. A change that update leaves out of its rectangle
            // would stay stale on screen, and here it shows as a differing pixel outside that
            // rectangle.
            auto shown = picture(meter, scale);
            for (std::size_t tick = 0; tick < c.peaks.size(); ++tick)
            {
                const auto repainted = meter.update(c.peaks[tick], c.peaks[tick] * 0.5f);
                auto now = picture(meter, scale);
                ASSERT_TRUE(sameOutside(now, shown, repainted, scale))
                    << c.name << ", tick " << tick << ", scale " << scale << ", repainted "
                    << repainted.toString();
                shown = now;
            }
        }

    // The comparison above would also pass if update returned the whole meter each time. This part
    // rules that out: once the first update has set the level, the same peaks must ask for no
    // repaint at all.
    PeakMeter steady;
    steady.setSize(356, 54);
    steady.update(0.5f, 0.25f);
    for (int tick = 0; tick < 100; ++tick)
        EXPECT_TRUE(steady.update(0.5f, 0.25f).isEmpty()) << "tick " << tick;
}

// The peak of the loudest level at or below `db`, and that of the quietest level above it (not every
// decibel value is the level of some float peak).
float peakAtMost(float db)
{
    // The power is only a first guess, since rounding can put it on either side of the limit. The
    // loops then walk float by float, first down to a level that isn't above db, then up to the
    // last such peak, judging by meterStep so that the meter's own rounding decides. The walk up
    // needs db below about 6.02: at a peak of 2 nextafter returns 2 again.
    float peak = std::pow(10.0f, db / 20.0f);
    while (meterStep(-100.0f, peak) > db)
        peak = std::nextafter(peak, 0.0f);
    while (meterStep(-100.0f, std::nextafter(peak, 2.0f)) <= db)
        peak = std::nextafter(peak, 2.0f);
    return peak;
}

float peakAbove(float db)
{
    return std::nextafter(peakAtMost(db), 2.0f);
}

// What painting a 356 x 54 meter (its size in the editor) fills.
struct PaintedMeter
{
    explicit PaintedMeter(PeakMeter& meter)
    {
        meter.setSize(356, 54);
        juce::Graphics g(context);
        meter.paint(g);
    }

    // The fills whose outline has these bounds.
    std::vector<const RecordingContext::Fill*> at(juce::Rectangle<float> bounds) const
    {
        // The bounds are compared exactly, which suits shapes at whole-pixel places. The result
        // keeps the order of the recorded fills, which the tests use to tell a track from the
        // level over it. The pointers lead into context and last only as long as this object.
        std::vector<const RecordingContext::Fill*> found;
        for (const auto& fill : context.fills)
            if (fill.path.getBounds() == bounds)
                found.push_back(&fill);
        return found;
    }

    RecordingContext context;
};

const juce::Rectangle<float> leftBar{20.0f, 0.0f, 316.0f, 12.0f};
const juce::Rectangle<float> rightBar{20.0f, 20.0f, 316.0f, 12.0f};

TEST(PeakMeterPainting, TracksAndClipDotsSitInTheirRows)
{
    PeakMeter meter;
    meter.update(0.0f, 2.0f);
    const PaintedMeter painted(meter);

    for (const auto& bar : {leftBar, rightBar})
    {
        // The right bar is at full scale and so has a level fill with the same bounds; the track
        // is the first one found.
        const auto tracks = painted.at(bar);
        ASSERT_FALSE(tracks.empty());
        EXPECT_TRUE(tracks.front()->path == brovanelle::test::roundedRectangle(bar, 6.0f));
        EXPECT_EQ(tracks.front()->fill.colour, palette::white.withAlpha(static_cast<juce::uint8>(0x14)));
    }
    const auto unlit = painted.at({344.0f, 0.0f, 12.0f, 12.0f});
    ASSERT_EQ(unlit.size(), 1u);
    EXPECT_EQ(unlit.front()->fill.colour, palette::white.withAlpha(static_cast<juce::uint8>(0x1A)));
    const auto lit = painted.at({344.0f, 20.0f, 12.0f, 12.0f});
    ASSERT_EQ(lit.size(), 1u);
    EXPECT_EQ(lit.front()->fill.colour, juce::Colour(0xFFFF0000));
    // Two letters, four numbers of three glyphs and one of a single glyph make 15.
    EXPECT_EQ(painted.context.glyphs, 2 + 3 * 4 + 1) << "L, R and the five scale numbers";
}

TEST(PeakMeterPainting, LevelIsTheGradientCutSquareAtItsPlaceOnTheScale)
{
    const struct
    {
        const char* name;
        float peak;
        // The width is (dB + 60) / 60 * 316 in whole pixels, kept within the bar. A peak of 0.5 is
        // -6.02 dB, and 53.98 / 60 * 316 is about 284.3, which gives 284.
        int litWidth; // 0: no lit part
    } cases[] = {
        {"silence", 0.0f, 0},
        {"at the bottom of the scale", 0.001f, 0},
        {"at -30 dB", std::pow(10.0f, -1.5f), 158},
        {"at -6 dB", 0.5f, 284},
        {"at full scale", 1.0f, 316},
        {"above full scale", 4.0f, 316},
    };
    for (const auto& c : cases)
    {
        PeakMeter meter;
        meter.update(c.peak, 0.0f);
        const PaintedMeter painted(meter);
        const auto fills = painted.at(leftBar);
        // A channel with nothing lit has just its track. This must be an ASSERT, because the
        // second fill is read below.
        ASSERT_EQ(fills.size(), c.litWidth > 0 ? 2u : 1u) << c.name;
        if (c.litWidth == 0)
            continue;
        const auto& level = *fills[1];
        // The level's outline is the whole rounded bar and only the clip region shortens it, which
        // gives the lit part its straight right edge.
        EXPECT_EQ(level.clip, juce::Rectangle<int>(20, 0, c.litWidth, 12)) << c.name;
        ASSERT_TRUE(level.fill.isGradient()) << c.name;
        const auto& gradient = *level.fill.gradient;
        // The gradient spans the whole bar and not the lit part, so a place on the scale keeps its
        // colour whatever the level.
        EXPECT_EQ(gradient.point1, juce::Point<float>(20.0f, 0.0f));
        EXPECT_EQ(gradient.point2, juce::Point<float>(336.0f, 0.0f));
        EXPECT_FALSE(gradient.isRadial);
        ASSERT_EQ(gradient.getNumColours(), 4);
        // On the 60 dB scale, 0.7 is -18 dB and 0.85 is -9 dB: green up to -18, yellow at -9, red
        // at 0.
        const double stops[] = {0.0, 0.7, 0.85, 1.0};
        const juce::uint32 colours[] = {0xFF32CD32, 0xFF32CD32, 0xFFFFFF00, 0xFFFF0000};
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_NEAR(gradient.getColourPosition(i), stops[i], 1e-9);
            EXPECT_EQ(gradient.getColour(i).getARGB(), colours[i]);
        }
    }
}

TEST(PeakMeterPainting, HoldMarkerIsRedOnlyAboveMinusZeroPointOne)
{
    const struct
    {
        const char* name;
        float peak;
        // The marker is 2 pixels wide and centred on its level: -3 dB lies at 20 + 57 / 60 * 316 =
        // 320.2, so its left edge is at 319.2. Near the top the edge stops at 333; -0.1 dB would
        // otherwise put it at about 334.5, and the marker would stick out past the bar's end at
        // 336.
        float x; // marker's left edge; NAN: no marker
        juce::uint32 colour;
    } cases[] = {
        {"at the bottom of the scale", peakAtMost(-60.0f), NAN, 0},
        {"just above the bottom", peakAbove(-60.0f), 19.0f, 0xD9FFFFFF},
        {"at -30 dB", peakAtMost(-30.0f), 177.0f, 0xD9FFFFFF},
        {"at -3 dB", peakAtMost(-3.0f), 319.2f, 0xD9FFFFFF},
        {"at -0.1 dB, kept inside the bar", peakAtMost(-0.1f), 333.0f, 0xD9FFFFFF},
        {"just above -0.1 dB", peakAbove(-0.1f), 333.0f, 0xFFFF0000},
        {"at full scale", 1.0f, 333.0f, 0xFFFF0000},
        {"above full scale", 2.0f, 333.0f, 0xFFFF0000},
    };
    for (const auto& c : cases)
    {
        PeakMeter meter;
        meter.update(c.peak, 0.0f);
        silence(meter, 1); // the level falls below the hold, which stays
        const PaintedMeter painted(meter);
        // Markers are found by their size and row, not by their x, so a misplaced one fails on its
        // position and not as a missing one.
        std::vector<const RecordingContext::Fill*> markers;
        for (const auto& fill : painted.context.fills)
        {
            const auto bounds = fill.path.getBounds();
            if (bounds.getWidth() == 2.0f && bounds.getHeight() == 12.0f && bounds.getY() == 0.0f)
                markers.push_back(&fill);
        }
        // NAN is unequal even to itself, so a plain comparison couldn't pick out these rows.
        if (std::isnan(c.x))
        {
            EXPECT_TRUE(markers.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(markers.size(), 1u) << c.name;
        EXPECT_NEAR(markers.front()->path.getBounds().getX(), c.x, 1e-2f) << c.name;
        EXPECT_EQ(markers.front()->fill.colour.getARGB(), c.colour) << c.name;
    }
}

// A meter on the editor's meter card, as the editor shows it.
class MeterOnCard : public juce::Component
{
public:
    MeterOnCard()
    {
        setLookAndFeel(&look);
        addAndMakeVisible(meter);
        setSize(384, 76);
        meter.setBounds(14, 10, 356, 54);
    }
    // The look is a member and is destroyed before the Component base, so the component has to let
    // go of it first.
    ~MeterOnCard() override { setLookAndFeel(nullptr); }
    void paint(juce::Graphics& g) override
    {
        // The background shows only in the corners that the rounded card leaves free.
        g.fillAll(palette::background);
        g.setColour(palette::card);
        g.fillRoundedRectangle(getLocalBounds().toFloat(), 12.0f);
    }

    // Declared before the meter, so it is destroyed after it and outlives the child that draws
    // with it.
    BrovanelleLook look;
    PeakMeter meter;
};

// A point of the meter's bar of that channel, at that share of the bar's width, in the card's coordinates.
juce::Point<float> onBar(int channel, float share)
{
    // The meter's offset on the card (14, 10), the bar's start in the meter (20), half the bar's
    // height (6) and 20 per row. Half way along the right bar is (192, 36).
    return {14.0f + 20.0f + share * 316.0f, 10.0f + 6.0f + 20.0f * static_cast<float>(channel)};
}

TEST(PeakMeterPainting, SnapshotsLitHeldAndClipped)
{
    using brovanelle::test::over;
    using brovanelle::test::pixelIs;
    const juce::Colour green{0xFF32CD32}, red{0xFFFF0000};
    // The snapshot holds blended pixels, so the expected colours are built up in painting order:
    // the track over the card, then the marker over that track. The marker colour therefore fits
    // only where the bar beneath is unlit.
    const auto track = over(palette::white.withAlpha(static_cast<juce::uint8>(0x14)), palette::card);
    const auto unlitDot = over(palette::white.withAlpha(static_cast<juce::uint8>(0x1A)), palette::card);
    const auto whiteMarker = over(palette::white.withAlpha(static_cast<juce::uint8>(0xD9)), track);
    // The dots start at x = 344 in the meter and are 12 wide, so their centres are at 350, level
    // with the middle of each bar.
    const juce::Point<float> leftDot{14.0f + 350.0f, 16.0f}, rightDot{14.0f + 350.0f, 36.0f};

    // -6 dB on the left (lit to 0.9 of the bar), -22 dB on the right (to 0.63); their holds on the levels.
    MeterOnCard lit;
    lit.meter.update(0.5f, 0.08f);
    const auto litShot = brovanelle::test::snapshotImage(lit, "meter-lit");
    EXPECT_TRUE(pixelIs(litShot, onBar(0, 0.1f), green, 10)) << "left, lit in green";
    EXPECT_TRUE(pixelIs(litShot, onBar(0, 0.96f), track)) << "left, beyond its level";
    EXPECT_TRUE(pixelIs(litShot, onBar(1, 0.1f), green, 10)) << "right, lit in green";
    EXPECT_TRUE(pixelIs(litShot, onBar(1, 0.75f), track)) << "right, beyond its level";
    EXPECT_TRUE(pixelIs(litShot, leftDot, unlitDot)) << "no clip";
    EXPECT_TRUE(pixelIs(litShot, rightDot, unlitDot)) << "no clip";

    // Levels fallen to about -22 and -31 dB under holds still at -0.9 and -10.5 dB.
    MeterOnCard held;
    held.meter.update(0.9f, 0.3f);
    // Thirty ticks take 20 dB off the levels but stay within the 45 for which a hold rests. The
    // next peaks are quieter than the falling levels, so that tick is one more step of the fall.
    silence(held.meter, 30);
    held.meter.update(0.05f, 0.02f);
    const auto heldShot = brovanelle::test::snapshotImage(held, "meter-held");
    // The hold's share of the bar, read back from the meter: about -0.9 dB gives 0.985. The point
    // 0.03 further left is some 9 pixels away, clear of the marker and still far beyond the level.
    const float leftHold = (held.meter.getHoldDb(0) + 60.0f) / 60.0f;
    const float rightHold = (held.meter.getHoldDb(1) + 60.0f) / 60.0f;
    EXPECT_TRUE(pixelIs(heldShot, onBar(0, leftHold), whiteMarker, 10)) << "left hold marker";
    EXPECT_TRUE(pixelIs(heldShot, onBar(0, leftHold - 0.03f), track)) << "left, between level and hold";
    EXPECT_TRUE(pixelIs(heldShot, onBar(1, rightHold), whiteMarker, 10)) << "right hold marker";
    EXPECT_TRUE(pixelIs(heldShot, onBar(1, 0.1f), green, 10)) << "right, still lit";

    // An over on the left: the whole bar lit, red at its end, the marker red, the clip dot red.
    MeterOnCard clipped;
    // 1.6 is about +4 dB and latches the left channel; 0.7 is about -3 dB, loud but no over, so
    // the right dot must stay unlit.
    clipped.meter.update(1.6f, 0.7f);
    EXPECT_TRUE(clipped.meter.isClipped(0));
    const auto clippedShot = brovanelle::test::snapshotImage(clipped, "meter-clipped");
    EXPECT_TRUE(pixelIs(clippedShot, onBar(0, 0.1f), green, 10)) << "left, lit in green";
    EXPECT_TRUE(pixelIs(clippedShot, {14.0f + 333.0f, 16.0f}, red, 10)) << "the red hold marker at the end";
    EXPECT_TRUE(pixelIs(clippedShot, leftDot, red)) << "clipped on the left";
    EXPECT_TRUE(pixelIs(clippedShot, rightDot, unlitDot)) << "not on the right";
}

} // namespace
