/*
 * Sends notices over private D-Bus daemons and checks both what the service receives and what the
 * sender is told. The fixture starts a bus, publishes its address in DBUS_SESSION_BUS_ADDRESS and
 * lets a peer play the notification service, which records each Notify call before it answers.
 * Other tests take away a part of that chain (the service, its answer, the bus address or the
 * bus's replies) and expect false with a reason, within a time limit where nothing answers. The
 * last one uses dunst as a real service.
 */
#include "platform/Notifier.h"

#include "tests/support/BackgroundProgram.h"
#include "tests/support/BusPeer.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RunCommand.h"
#include "tests/support/SilentBus.h"

#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace brovanelle::platform
{
namespace
{

using namespace std::chrono_literals;

const std::string title = "Brovanelle is still running";
const std::string text =
    "Sharing continues. Click the Brovanelle icon by the clock to open it, or right-click it to quit.";

// What a notification service received in one Notify call.
struct Received
{
    std::string signature;
    std::string applicationName;
    // Set to a value other than the expected 0, so a message that was never decoded cannot pass;
    // expireTimeout starts at 0 for the same reason, as -1 is expected.
    dbus_uint32_t replacesId = 1;
    std::string summary;
    std::string body;
    dbus_int32_t expireTimeout = 0;
};

class NotifierTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(sessionBus.address().empty()) << "dbus-daemon did not start";
        // The notifier already exists at this point, so it has to look the address up when it
        // shows a notice.
        setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.address().c_str(), 1);
    }
    void TearDown() override { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    // Plays the notification service: records each Notify call and answers as `answer` says.
    void startService(std::function<DBusMessage*(DBusMessage*)> answer)
    {
        ASSERT_TRUE(service.ownName("org.freedesktop.Notifications"));
        // The answer is copied into the handler because the parameter is gone by the time calls
        // arrive. Recording comes before answering, so a call is in the list once show has its
        // reply. A null answer leaves the caller waiting.
        service.serve(
            [this, answer](DBusMessage* call)
            {
                if (dbus_message_is_method_call(call, "org.freedesktop.Notifications", "Notify"))
                    record(call);
                return answer(call);
            });
    }

    void record(DBusMessage* call)
    {
        Received got;
        got.signature = dbus_message_get_signature(call);
        const char* name = nullptr;
        const char* icon = nullptr;
        const char* summary = nullptr;
        const char* body = nullptr;
        DBusMessageIter args;
        // The arguments are read only when the signature matches, since each read below writes
        // into a variable of a fixed type. On a mismatch the call is still recorded, with the
        // default values, and the test fails on its signature.
        if (got.signature == "susssasa{sv}i" && dbus_message_iter_init(call, &args))
        {
            dbus_message_iter_get_basic(&args, &name);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &got.replacesId);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &icon);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &summary);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &body);
            // Three steps lead from the body over the actions (as) and the hints (a{sv}) to the
            // timeout (i).
            for (int skip = 0; skip < 3; ++skip)
                dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &got.expireTimeout);
            // The pointers refer to memory of the message, so the texts are copied while it is
            // still alive.
            got.applicationName = name;
            got.summary = summary;
            got.body = body;
        }
        const std::lock_guard<std::mutex> guard(lock);
        received.push_back(got);
    }

    // Returns a copy made under the lock, so a test can inspect it while the service goes on
    // recording.
    std::vector<Received> receivedSoFar()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return received;
    }

    // Declared before service, whose initializer needs the address, and therefore destroyed after
    // it.
    test::PrivateBus sessionBus;
    test::BusPeer service{sessionBus.address()};
    std::mutex lock;
    std::vector<Received> received; // guarded by lock
    std::unique_ptr<Notifier> notifier = makeNotifier("Brovanelle");
};

TEST_F(NotifierTest, NoticeReachesTheServiceAsSent)
{
    startService(
        [](DBusMessage* call)
        {
            // A successful Notify is answered with the id of the notice as a UINT32.
            DBusMessage* reply = dbus_message_new_method_return(call);
            const dbus_uint32_t id = 7;
            dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
            return reply;
        });
    std::string error;
    EXPECT_TRUE(notifier->show(title, text, &error)) << error;
    const auto got = receivedSoFar();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].signature, "susssasa{sv}i");
    EXPECT_EQ(got[0].applicationName, "Brovanelle");
    // In the notification protocol 0 means that no earlier notice is replaced, and an expiry of -1
    // leaves the duration to the service.
    EXPECT_EQ(got[0].replacesId, 0u);
    EXPECT_EQ(got[0].summary, title);
    EXPECT_EQ(got[0].body, text);
    EXPECT_EQ(got[0].expireTimeout, -1);
}

TEST_F(NotifierTest, NoticeIsNotShownWhenTheServiceRefusesOrAnswersOddly)
{
    const struct
    {
        const char* description;
        // The second case is a valid D-Bus reply without the id, which must not pass for success.
        std::function<DBusMessage*(DBusMessage*)> answer;
    } cases[] = {
        {"error", [](DBusMessage* call)
         { return dbus_message_new_error(call, "org.freedesktop.Notifications.Error.Full", "too many"); }},
        {"no id", [](DBusMessage* call) { return dbus_message_new_method_return(call); }},
    };
    std::size_t which = 0;
    // The handler reads which by reference. Since show waits for its answer before the loop moves
    // on, each call gets the answer of its own row.
    startService([&](DBusMessage* call) { return cases[which].answer(call); });
    for (; which < std::size(cases); ++which)
    {
        std::string error;
        EXPECT_FALSE(notifier->show(title, text, &error)) << cases[which].description;
        EXPECT_FALSE(error.empty()) << cases[which].description;
    }
}

TEST_F(NotifierTest, NoticeIsNotShownWithoutAService)
{
    std::string error;
    EXPECT_FALSE(notifier->show(title, text, &error));
    // The bus daemon gives this error when nobody owns the name and nothing can be started for it.
    EXPECT_NE(error.find("ServiceUnknown"), std::string::npos) << error;
}

TEST_F(NotifierTest, TextThatIsNotUtf8IsRefusedBeforeTheBusSeesIt)
{
    std::string error;
    // libdbus treats a string argument that is not UTF-8 as a programming error, so the text has
    // to be checked before a message is built from it.
    EXPECT_FALSE(notifier->show(title, "caf\xE9", &error));
    EXPECT_FALSE(error.empty());
}

TEST(NotifierWithoutBus, FindsTheBusInTheRuntimeFolderOrReportsNone)
{
    // Without the variable the notifier falls back to a socket named "bus" in XDG_RUNTIME_DIR. The
    // same notifier first finds none and later reaches the one started there, so a failed lookup
    // must not be remembered.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    test::TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto notifier = makeNotifier("Brovanelle");
    std::string error;
    EXPECT_FALSE(notifier->show(title, text, &error));
    EXPECT_EQ(error, "no session bus");

    test::PrivateBus userBus(runtime.file("bus"));
    ASSERT_FALSE(userBus.address().empty());
    error.clear();
    EXPECT_FALSE(notifier->show(title, text, &error));
    EXPECT_NE(error.find("ServiceUnknown"), std::string::npos) << error; // the bus was reached
    unsetenv("XDG_RUNTIME_DIR");
}

// A bus that takes the connection and never answers (not even the authentication): the notice gives up
// within two seconds in all, not after libdbus's 25 for each step.
TEST(NotifierWithoutBus, GivesUpOnABusThatNeverAnswersWithinTwoSeconds)
{
    test::SilentBus bus;
    ASSERT_FALSE(bus.address().empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    auto notifier = makeNotifier("Brovanelle");
    std::string error;
    // The steady clock is not affected by changes of the system time. The check allows three
    // seconds, one more than the limit, for a slow machine.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifier->show(title, text, &error));
    const auto took = std::chrono::steady_clock::now() - started;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Without this, failing to connect at all would pass as giving up in time.
    EXPECT_GE(bus.connections(), 1) << "the bus was never reached";
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(error.find("session bus"), std::string::npos) << error;
}

// A service that takes the notice and never answers: the same limit.
TEST_F(NotifierTest, GivesUpOnAServiceThatNeverAnswersWithinTwoSeconds)
{
    startService([](DBusMessage*) { return nullptr; });
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifier->show(title, text, &error));
    const auto took = std::chrono::steady_clock::now() - started;
    // The notice arrived exactly once: running out of time does not lead to a second attempt.
    EXPECT_EQ(receivedSoFar().size(), 1u);
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(error.find("did not take the notice"), std::string::npos) << error;
}

// Debian's dunst as the desktop's notification service, on the test's display.
TEST_F(NotifierTest, RealNotificationServiceDisplaysTheNotice)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
        GTEST_SKIP() << "needs an X display (Xvfb)";
    test::TempDir home;
    // dunst gets the private bus and an empty configuration folder, so neither the desktop's own
    // service nor a user's settings play a part.
    const std::string busEntry = "DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address();
    const std::string configEntry = "XDG_CONFIG_HOME=" + home.path().string();
    test::BackgroundProgram dunst({"dunst"}, {busEntry, configEntry});
    ASSERT_TRUE(dunst.started());
    test::BusPeer observer(sessionBus.address());
    // A notice sent before dunst owns the name would fail as in the test without a service.
    ASSERT_TRUE(
        test::eventually([&] { return observer.nameHasOwner("org.freedesktop.Notifications"); }, 10s, 20ms))
        << "dunst did not start";

    std::string error;
    ASSERT_TRUE(notifier->show(title, text, &error)) << error;
    const std::string count =
        "DBUS_SESSION_BUS_ADDRESS='" + sessionBus.address() + "' dunstctl count displayed";
    // Accepting a notice and displaying it are separate steps, so the count is polled until it
    // reads 1.
    EXPECT_TRUE(test::eventually([&] { return test::runCommand(count) == "1\n"; }, 10s, 20ms))
        << test::runCommand(count);
}

} // namespace
} // namespace brovanelle::platform
