/*
 * Runs mainWindowCorner over a table of stored positions and screen layouts and checks the top
 * left corner it gives the window. One parameterised test body takes each row, whose description
 * serves both as the test's name and as its text in failure messages. By the rows, a stored corner
 * is kept while some part of the window lies on a connected screen; otherwise the window is
 * centred on the primary screen, or on the one there is when none is marked primary. A stored -100
 * in either coordinate counts as nothing stored.
 */
#include "app/WindowPlacement.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>

namespace
{

const ScreenArea laptop{0, 0, 1920, 1080, true};
// Screens left of or above the primary one have negative coordinates, so a negative stored
// position can be valid.
const ScreenArea leftScreen{-1920, 0, 1920, 1200, false};
const ScreenArea aboveScreen{0, -1440, 2560, 1440, false};

struct PlacementCase
{
    const char* description;
    int storedX;
    int storedY;
    std::vector<ScreenArea> screens;
    WindowCorner expected;
};

// GoogleTest finds this overload by the argument's type and prints the description instead of the
// struct's bytes.
void PrintTo(const PlacementCase& testCase, std::ostream* out)
{
    *out << testCase.description;
}

// The window is 420 by 300 in every case; centred on the laptop it sits at (750, 390).
const WindowCorner centredOnLaptop{750, 390};

class MainWindowCorner : public ::testing::TestWithParam<PlacementCase>
{
};

TEST_P(MainWindowCorner, OpensOnAConnectedScreen)
{
    const PlacementCase& c = GetParam();
    const WindowCorner corner = mainWindowCorner(c.storedX, c.storedY, 420, 300, c.screens);
    EXPECT_EQ(corner.x, c.expected.x);
    EXPECT_EQ(corner.y, c.expected.y);
}

// At x = 1920 the window starts just past the laptop's last column, 1919, and at -420 it ends at
// column -1: no overlap, so it is centred. At 1800, 120 columns remain and the corner is kept.
// INT_MAX + 420 does not fit an int, so "far away" covers sums at the end of the range. On the 400
// by 200 screen, centring gives (400 - 420) / 2 = -10 and (200 - 300) / 2 = -50.
INSTANTIATE_TEST_SUITE_P(
    Screens, MainWindowCorner,
    ::testing::Values(
        PlacementCase{"nothing stored", -100, -100, {laptop}, centredOnLaptop},
        PlacementCase{"windowX unset with any windowY", -100, 300, {laptop}, centredOnLaptop},
        PlacementCase{"windowY unset", 300, -100, {laptop}, centredOnLaptop},
        PlacementCase{"on the primary screen", 100, 200, {laptop}, {100, 200}},
        PlacementCase{"on a second screen", -1500, 200, {laptop, leftScreen}, {-1500, 200}},
        PlacementCase{"on a screen removed since", -1500, 200, {laptop}, centredOnLaptop},
        PlacementCase{"partly off the right edge", 1800, 500, {laptop}, {1800, 500}},
        PlacementCase{"just past the right edge", 1920, 500, {laptop}, centredOnLaptop},
        PlacementCase{"just past the bottom edge", 100, 1080, {laptop}, centredOnLaptop},
        PlacementCase{"touching the left edge from outside", -420, 100, {laptop}, centredOnLaptop},
        PlacementCase{"on a screen above", 300, -1000, {laptop, aboveScreen}, {300, -1000}},
        PlacementCase{"far away", INT_MAX, INT_MIN, {laptop}, centredOnLaptop},
        PlacementCase{"primary screen not listed first", -5000, 0, {leftScreen, laptop}, centredOnLaptop},
        PlacementCase{"no screen marked primary", -100, -100, {leftScreen}, {-1920 + 960 - 210, 600 - 150}},
        PlacementCase{"screen smaller than the window", -100, -100, {{0, 0, 400, 200, true}}, {-10, -50}},
        PlacementCase{"no screen known, position stored", 40, 50, {}, {40, 50}},
        PlacementCase{"no screen known, nothing stored", -100, -100, {}, {0, 0}}),
    [](const ::testing::TestParamInfo<PlacementCase>& testCase)
    { return brovanelle::test::caseName(testCase.param.description); });

} // namespace
