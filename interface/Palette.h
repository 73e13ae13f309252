#pragma once

#include <juce_graphics/juce_graphics.h>

// The interface's named colours: one dark theme with an orange accent. The editor, the meter, the
// pairing panel and the tray icon draw with these and nothing else, besides black, white and the few
// literals their painting names.
namespace palette
{
inline const juce::Colour accent{0xFFFF6501};
inline const juce::Colour text{0xFFF2F2F2};
inline const juce::Colour surface{0xFF1C1C1F};
inline const juce::Colour white{0xFFFFFFFF};
inline const juce::Colour secondaryText{0xFF8E8E93};
inline const juce::Colour background{0xFF101012};
inline const juce::Colour card{0xFF18181B};
inline const juce::Colour hairline{0x1FFFFFFF};
inline const juce::Colour live{0xFF34C759};
inline const juce::Colour error{0xFFFF453A};
} // namespace palette
