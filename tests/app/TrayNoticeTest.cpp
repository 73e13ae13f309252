// The one-time notice that the program goes on in the tray, against a notifier of the test's.
#include "app/TrayNotice.h"

#include "platform/Notifier.h"

#include <gtest/gtest.h>

namespace
{

// Takes the place of the desktop's notifier: it counts the calls, keeps the last title and text,
// and answers with `takes`, so a test decides whether a notice counts as shown.
class RecordingNotifier final : public brovanelle::platform::Notifier
{
public:
    bool show(const std::string& title, const std::string& text, std::string* error) override
    {
        ++calls;
        lastTitle = title;
        lastText = text;
        // The reason is written only on a refusal and only where the caller passed a place for it.
        if (!takes && error != nullptr)
            *error = "no notification service";
        return takes;
    }

    bool takes = true;
    int calls = 0;
    std::string lastTitle;
    std::string lastText;
};

TEST(TrayNotice, ShownOnceAndRecorded)
{
    juce::PropertySet settings;
    RecordingNotifier notifier;
    explainTrayOnce(&settings, notifier);
    EXPECT_EQ(notifier.calls, 1);
    EXPECT_EQ(notifier.lastTitle, "Brovanelle is still running");
    EXPECT_EQ(
        notifier.lastText,
        "Sharing continues. Click the Brovanelle icon by the clock to open it, or right-click it to quit.");
    EXPECT_TRUE(settings.getBoolValue("trayExplained", false));

    // The same settings object goes in again, so the flag stored by the first call is what holds
    // the count at 1.
    explainTrayOnce(&settings, notifier);
    EXPECT_EQ(notifier.calls, 1) << "shown a second time";
}

TEST(TrayNotice, NotRecordedWhenItCouldNotBeShown)
{
    juce::PropertySet settings;
    RecordingNotifier notifier;
    notifier.takes = false;
    explainTrayOnce(&settings, notifier);
    EXPECT_EQ(notifier.calls, 1);
    // Asks for the key itself, as getBoolValue would also give false for a stored false.
    EXPECT_FALSE(settings.containsKey("trayExplained"));

    // The next close tries again, and records it once the desktop takes it.
    notifier.takes = true;
    explainTrayOnce(&settings, notifier);
    EXPECT_EQ(notifier.calls, 2);
    EXPECT_TRUE(settings.getBoolValue("trayExplained", false));
}

TEST(TrayNotice, NothingWithoutSettingsOrOnceExplained)
{
    RecordingNotifier notifier;
    // One count covers both calls: neither null settings nor a flag already set may reach the
    // notifier.
    explainTrayOnce(nullptr, notifier);
    juce::PropertySet explained;
    explained.setValue("trayExplained", true);
    explainTrayOnce(&explained, notifier);
    EXPECT_EQ(notifier.calls, 0);
}

} // namespace
