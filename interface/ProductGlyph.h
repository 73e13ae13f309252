#pragma once

#include <juce_graphics/juce_graphics.h>

// The product glyph (512 x 278, an off-white loudspeaker with an orange sound wave), embedded in the
// program by the build, which draws it with scripts/draw-product-glyph.py. The editor's header and the
// tray icon draw it. Invalid when the embedded image cannot be decoded. Message thread.
juce::Image productGlyph();
