#pragma once

// JUCE's standalone holder, whose header needs the audio utilities declared before it.
#include <juce_audio_utils/juce_audio_utils.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>
