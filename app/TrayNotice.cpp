/*
 * Shows a notice through the notifier and remembers it as a boolean in the settings; once that is
 * set, later calls return before reaching the notifier.
 */
#include "app/TrayNotice.h"

#include "platform/Notifier.h"

#include <iostream>

namespace
{
constexpr const char* explainedKey = "trayExplained";
constexpr const char* noticeTitle = "Brovanelle is still running";
constexpr const char* noticeText =
    "Sharing continues. Click the Brovanelle icon by the clock to open it, or right-click it to quit.";
} // namespace

void explainTrayOnce(juce::PropertySet* settings, brovanelle::platform::Notifier& notifier)
{
    // The null test has to stay first, because the flag is read through the same pointer.
    if (settings == nullptr || settings->getBoolValue(explainedKey, false))
        return;
    std::string error;
    if (notifier.show(noticeTitle, noticeText, &error))
        settings->setValue(explainedKey, true);
    else
        std::cerr << "Brovanelle: the notice that it keeps running in the tray could not be shown: " << error
                  << std::endl;
}
