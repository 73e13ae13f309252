/*
 * Shows a one-time notice from a worker thread and stores that it was shown. explainOnce starts
 * the thread, which queues finish on the message thread; the destructor calls finish too, and
 * whichever comes first joins the thread and records the result.
 */
#include "app/TrayNotice.h"

#include "platform/Notifier.h"

#include <juce_data_structures/juce_data_structures.h>

#include <iostream>

namespace
{
constexpr const char* explainedKey = "trayExplained";
constexpr const char* noticeTitle = "Brovanelle is still running";
constexpr const char* noticeText =
    "Sharing continues. Click the Brovanelle icon by the clock to open it, or right-click it to quit.";
} // namespace

TrayNotice::TrayNotice(juce::PropertySet* settingsToUse, std::shared_ptr<brovanelle::platform::Notifier> sink)
    : settings(settingsToUse), notifier(std::move(sink))
{
}

TrayNotice::~TrayNotice()
{
    // The thread uses this object, so it has to end first; destroying a std::thread that is still
    // joinable would also terminate the program.
    finish();
}

void TrayNotice::explainOnce()
{
    if (settings == nullptr || notifier == nullptr || underWay() ||
        settings->getBoolValue(explainedKey, false))
        return;
    shown = false;
    sender = std::thread(
        [this, self = juce::WeakReference<TrayNotice>(this)]
        {
            std::string error;
            shown = notifier->show(noticeTitle, noticeText, &error);
            if (!shown)
                std::cerr << "Brovanelle: the notice that it keeps running in the tray could not be shown: "
                          << error << std::endl;
            // Finished on the message thread, unless this object has gone by then (its destructor has
            // waited for this thread and finished it).
            juce::MessageManager::callAsync(
                [self]
                {
                    if (auto* notice = self.get())
                        notice->finish();
                });
        });
}

void TrayNotice::finish()
{
    if (!sender.joinable())
        return;
    // Joined before shown is read, so the answer is final. The settings are not null here, since
    // explainOnce starts no thread without them.
    sender.join();
    if (shown)
        settings->setValue(explainedKey, true);
}
