#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <thread>

namespace juce
{
class PropertySet;
}
namespace brovanelle::platform
{
class Notifier;
}

// The notice that the program goes on running in the tray, shown the first time the user closes the
// main window: once per settings file, and recorded ("trayExplained") only when the desktop took it,
// so a notice that could not be shown comes at a later close. Without settings nothing is shown. The
// reason a notice could not be shown goes to the standard error.
//
// The desktop's service is asked on a thread of this object's own, so that a service or a bus that is
// slow to answer never holds up the window that is closing; what it answered is recorded on the
// message thread. Every other call comes from the message thread.
class TrayNotice final
{
public:
    // `settings` (may be null) outlives this object.
    TrayNotice(juce::PropertySet* settings, std::shared_ptr<brovanelle::platform::Notifier> notifier);
    // Waits for a notice under way (as long as the notifier may take) and records it if it was shown.
    ~TrayNotice();
    TrayNotice(const TrayNotice&) = delete;
    TrayNotice& operator=(const TrayNotice&) = delete;

    // Sends the notice unless it was recorded already or one is under way.
    void explainOnce();

    // True from explainOnce until what the desktop answered has been recorded.
    bool underWay() const { return sender.joinable(); }

private:
    void finish();

    juce::PropertySet* const settings;
    const std::shared_ptr<brovanelle::platform::Notifier> notifier;
    std::atomic<bool> shown{false}; // written by the sender before it ends
    std::thread sender;
    JUCE_DECLARE_WEAK_REFERENCEABLE(TrayNotice)
};
