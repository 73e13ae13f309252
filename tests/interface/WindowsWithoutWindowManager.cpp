// Kept apart from JUCE's headers: Xlib's macros (None, Bool, Status) would clash with them.
#include <X11/Xlib.h>

namespace brovanelle::test
{

void allowWindowsWithoutWindowManager()
{
    static const bool installed = []
    {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        return true;
    }();
    (void)installed;
}

} // namespace brovanelle::test
