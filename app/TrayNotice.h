#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace brovanelle::platform
{
class Notifier;
}

// The notice that the program goes on running in the tray, shown the first time the user closes the
// main window: once per settings file, and recorded ("trayExplained") only when the desktop took it,
// so a notice that could not be shown comes at a later close. Without settings nothing is shown.
// The reason a notice could not be shown goes to the standard error. Message thread.
void explainTrayOnce(juce::PropertySet* settings, brovanelle::platform::Notifier& notifier);
