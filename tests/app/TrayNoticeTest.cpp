// The one-time notice that the program goes on in the tray, against notifiers of the test's.
#include "app/TrayNotice.h"

#include "platform/Notifier.h"
#include "tests/interface/InterfaceTestSupport.h"

#include <gtest/gtest.h>

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace
{

using namespace std::chrono_literals;
using brovanelle::test::runMessagesUntil;

class RecordingNotifier final : public brovanelle::platform::Notifier
{
public:
    bool show(const std::string& title, const std::string& text, std::string* error) override
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            ++calls;
            lastTitle = title;
            lastText = text;
        }
        if (!takes && error != nullptr)
            *error = "no notification service";
        return takes;
    }

    int callCount()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

    std::atomic<bool> takes{true};
    std::mutex lock;
    int calls = 0; // guarded by lock
    std::string lastTitle;
    std::string lastText;
};

// A desktop that takes its time to answer: show() returns once the test lets it, or after ten seconds.
class SlowNotifier final : public brovanelle::platform::Notifier
{
public:
    bool show(const std::string&, const std::string&, std::string*) override
    {
        std::unique_lock<std::mutex> guard(lock);
        ++calls;
        released.wait_for(guard, 10s, [this] { return letGo; });
        answered = true;
        return true;
    }

    void letItAnswer()
    {
        const std::lock_guard<std::mutex> guard(lock);
        letGo = true;
        released.notify_all();
    }

    std::mutex lock;
    std::condition_variable released;
    bool letGo = false; // guarded by lock
    int calls = 0;      // guarded by lock
    std::atomic<bool> answered{false};
};

bool finished(const TrayNotice& notice)
{
    return runMessagesUntil([&] { return !notice.underWay(); }, 10s);
}

TEST(TrayNotice, ShownOnceAndRecorded)
{
    juce::PropertySet settings;
    auto notifier = std::make_shared<RecordingNotifier>();
    TrayNotice notice(&settings, notifier);
    notice.explainOnce();
    ASSERT_TRUE(finished(notice));
    EXPECT_EQ(notifier->callCount(), 1);
    EXPECT_EQ(notifier->lastTitle, "Brovanelle is still running");
    EXPECT_EQ(
        notifier->lastText,
        "Sharing continues. Click the Brovanelle icon by the clock to open it, or right-click it to quit.");
    EXPECT_TRUE(settings.getBoolValue("trayExplained", false));

    notice.explainOnce();
    EXPECT_FALSE(notice.underWay());
    ASSERT_TRUE(finished(notice));
    EXPECT_EQ(notifier->callCount(), 1) << "shown a second time";
}

TEST(TrayNotice, NotRecordedWhenItCouldNotBeShown)
{
    juce::PropertySet settings;
    auto notifier = std::make_shared<RecordingNotifier>();
    notifier->takes = false;
    TrayNotice notice(&settings, notifier);
    notice.explainOnce();
    ASSERT_TRUE(finished(notice));
    EXPECT_EQ(notifier->callCount(), 1);
    EXPECT_FALSE(settings.containsKey("trayExplained"));

    // The next close tries again, and records it once the desktop takes it.
    notifier->takes = true;
    notice.explainOnce();
    ASSERT_TRUE(finished(notice));
    EXPECT_EQ(notifier->callCount(), 2);
    EXPECT_TRUE(settings.getBoolValue("trayExplained", false));
}

TEST(TrayNotice, NothingWithoutSettingsOrOnceExplained)
{
    auto notifier = std::make_shared<RecordingNotifier>();
    TrayNotice withoutSettings(nullptr, notifier);
    withoutSettings.explainOnce();
    juce::PropertySet explained;
    explained.setValue("trayExplained", true);
    TrayNotice once(&explained, notifier);
    once.explainOnce();
    EXPECT_FALSE(withoutSettings.underWay());
    EXPECT_FALSE(once.underWay());
    EXPECT_EQ(notifier->callCount(), 0);
}

// The window that closes is not held up by a desktop that is slow to answer; closing it again meanwhile
// sends no second notice, and a program that quits first still records the notice the desktop took.
TEST(TrayNotice, ASlowDesktopHoldsUpNothing)
{
    juce::PropertySet settings;
    auto notifier = std::make_shared<SlowNotifier>();
    {
        TrayNotice notice(&settings, notifier);
        notice.explainOnce();
        EXPECT_FALSE(notifier->answered) << "the caller waited for the desktop's answer";
        EXPECT_TRUE(notice.underWay());
        notice.explainOnce();
        notifier->letItAnswer();
    }
    EXPECT_TRUE(notifier->answered);
    EXPECT_EQ(notifier->calls, 1);
    EXPECT_TRUE(settings.getBoolValue("trayExplained", false));
    // What the notice posted for itself finds it gone and does nothing.
    brovanelle::test::runPendingMessages();
}

} // namespace
