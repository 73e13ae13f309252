/*
 * Chooses the main window's corner by plain rectangle arithmetic on the given screens, keeping a
 * stored corner if it is still visible and centring otherwise.
 */
#include "app/WindowPlacement.h"

#include <algorithm>

namespace
{
bool overlaps(const ScreenArea& screen, int x, int y, int width, int height)
{
    // Compared in 64 bits: a stored corner may be any integer.
    const long long left = std::max<long long>(screen.x, x);
    const long long right = std::min<long long>(static_cast<long long>(screen.x) + screen.width,
                                                static_cast<long long>(x) + width);
    const long long top = std::max<long long>(screen.y, y);
    const long long bottom = std::min<long long>(static_cast<long long>(screen.y) + screen.height,
                                                 static_cast<long long>(y) + height);
    // Strict comparisons, so touching edges do not count: a window at x = 1920 beside a screen
    // spanning 0 to 1920 gives left = right = 1920, no overlap.
    return left < right && top < bottom;
}
} // namespace

WindowCorner mainWindowCorner(int storedX, int storedY, int width, int height,
                              const std::vector<ScreenArea>& screens)
{
    // One coordinate at the unset value is enough to discard the pair.
    const bool stored = storedX != unsetWindowPosition && storedY != unsetWindowPosition;
    if (screens.empty())
        return stored ? WindowCorner{storedX, storedY} : WindowCorner{};
    if (stored && std::any_of(screens.begin(), screens.end(),
                              [&](const ScreenArea& screen)
                              { return overlaps(screen, storedX, storedY, width, height); }))
        return {storedX, storedY};

    const auto marked =
        std::find_if(screens.begin(), screens.end(), [](const ScreenArea& screen) { return screen.primary; });
    // front() is valid here because an empty list has already returned. An 800 by 600 window on a
    // 1920 by 1080 screen at (0, 0) lands at (560, 240).
    const ScreenArea& primary = marked != screens.end() ? *marked : screens.front();
    // As JUCE's centreWithSize centres: the screen's centre less half the window.
    return {primary.x + primary.width / 2 - width / 2, primary.y + primary.height / 2 - height / 2};
}
