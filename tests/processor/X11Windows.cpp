/*
 * Takes a picture of a window from the X server and counts the pixels close to a colour, channel
 * by channel. Each call opens and closes its own connection, so nothing is kept between calls.
 */
#include "tests/processor/X11Windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace brovanelle::test
{

int countPixelsOfColour(unsigned long window, unsigned int rgb, int tolerance)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return -1;
    // Becomes 0 only once an image has arrived, so "no match" and "could not read" stay distinct.
    int count = -1;
    XWindowAttributes attributes;
    // XGetImage on an unmapped window is an X error, which by default ends the process.
    if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable)
    {
        // Without a compositor the image holds what the screen shows, the embedded windows too.
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned int>(attributes.width),
                                  static_cast<unsigned int>(attributes.height), AllPlanes, ZPixmap);
        if (image != nullptr)
        {
            count = 0;
            const auto near = [&](unsigned long value, int shift, unsigned long mask)
            {
                const int wanted = static_cast<int>((rgb >> shift) & 0xFF);
                int channel = 0;
                // With an empty mask the search for its lowest bit would not end.
                if (mask != 0)
                {
                    int low = 0;
                    while (((mask >> low) & 1) == 0)
                        ++low;
                    const unsigned long bits = mask >> low;
                    // Scales to 0..255 whatever the depth: mask 0xF800 gives low 11 and bits 31,
                    // so a full channel becomes 31 * 255 / 31 = 255.
                    channel = static_cast<int>(((value & mask) >> low) * 255 / bits);
                }
                return std::abs(channel - wanted) <= tolerance;
            };
            for (int y = 0; y < image->height; ++y)
                for (int x = 0; x < image->width; ++x)
                {
                    const unsigned long pixel = XGetPixel(image, x, y);
                    count += near(pixel, 16, image->red_mask) && near(pixel, 8, image->green_mask) &&
                             near(pixel, 0, image->blue_mask);
                }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return count;
}

} // namespace brovanelle::test
