#include "platform/ResumeWatch.h"

#include "tests/support/BusPeer.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SilentBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace brovanelle::platform
{
namespace
{

using namespace std::chrono_literals;

constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* loginInterface = "org.freedesktop.login1.Manager";

class ResumeWatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(systemBus.address().empty()) << "dbus-daemon did not start";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().c_str(), 1);
        ASSERT_TRUE(logind.connected());
        ASSERT_TRUE(logind.ownName("org.freedesktop.login1"));
        std::string error;
        watch = watchResume([this] { ++wakeUps; }, &error);
        ASSERT_NE(watch, nullptr) << error;
        // Besides logind only the watch is connected at this point, so the single other connection
        // is its bus name. A further peer opened earlier would make this ambiguous.
        const auto others = logind.otherConnections();
        ASSERT_EQ(others.size(), 1u);
        watcher = others.front();
    }
    void TearDown() override
    {
        // Ends the watch while the counter its callback raises and the bus it listens to still
        // exist.
        watch.reset();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // Everything sent to the watch before has been handled once this returns true.
    bool watchCaughtUp() { return logind.ping(watcher); }

    test::PrivateBus systemBus;
    test::BusPeer logind{systemBus.address()};
    // Atomic because the callback need not run on the thread that reads it.
    std::atomic<int> wakeUps{0};
    std::unique_ptr<ResumeWatch> watch;
    std::string watcher;
};

TEST_F(ResumeWatchTest, EachWakeUpFromSleepIsReported)
{
    // The signal carries true before sleep and false after it. In the second cycle true must leave
    // the count at 1 and false must raise it to 2, so the watch has to go on after its first
    // report.
    for (int cycle = 1; cycle <= 2; ++cycle)
    {
        ASSERT_TRUE(logind.emitBooleanSignal(loginPath, loginInterface, "PrepareForSleep", true));
        ASSERT_TRUE(watchCaughtUp());
        EXPECT_EQ(wakeUps, cycle - 1) << "going to sleep is no wake-up";
        ASSERT_TRUE(logind.emitBooleanSignal(loginPath, loginInterface, "PrepareForSleep", false));
        ASSERT_TRUE(watchCaughtUp());
        EXPECT_EQ(wakeUps, cycle);
    }
}

// Each signal here carries false, the wake-up value, and differs from the real one in sender,
// addressee, path or member, so a watch that left out one of these checks would count it.
TEST_F(ResumeWatchTest, SignalsThatAreNotLogindsAreIgnored)
{
    test::BusPeer intruder(systemBus.address());
    ASSERT_TRUE(intruder.connected());
    // From a process that does not own logind's name: to everyone, and to the watch alone.
    ASSERT_TRUE(intruder.emitBooleanSignal(loginPath, loginInterface, "PrepareForSleep", false));
    ASSERT_TRUE(intruder.emitBooleanSignal(loginPath, loginInterface, "PrepareForSleep", false, watcher));
    // From logind itself, but addressed to the watch alone, on another path, or another member.
    ASSERT_TRUE(logind.emitBooleanSignal(loginPath, loginInterface, "PrepareForSleep", false, watcher));
    ASSERT_TRUE(logind.emitBooleanSignal("/org/freedesktop/login1/session/x", loginInterface,
                                         "PrepareForSleep", false));
    ASSERT_TRUE(logind.emitBooleanSignal(loginPath, loginInterface, "PrepareForShutdown", false));
    // D-Bus keeps messages in order only per sender, so logind's ping says nothing about the
    // intruder's signals and each peer has to ping for itself.
    ASSERT_TRUE(intruder.ping(watcher)); // the intruder's messages, too, have been handled
    ASSERT_TRUE(watchCaughtUp());
    EXPECT_EQ(wakeUps, 0);
}

TEST_F(ResumeWatchTest, EndsQuietlyWhenTheBusGoesAway)
{
    auto other = std::make_unique<test::PrivateBus>();
    // Points only the second watch at the other bus; the fixture's watch stays connected to its
    // own.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", other->address().c_str(), 1);
    std::string error;
    auto second = watchResume([] {}, &error);
    ASSERT_NE(second, nullptr) << error;
    // The test passes if the process survives the lost connection and the reset below returns. By
    // default libdbus exits the process when a connection from dbus_bus_get is lost.
    other.reset(); // the daemon ends before the watch does
    second.reset();
}

TEST(ResumeWatchWithoutBus, SaysWhyItCannotWatch)
{
    test::TempDir dir;
    // Names a socket in a fresh, empty folder, so connecting must fail.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("none")).c_str(), 1);
    std::string error;
    EXPECT_EQ(watchResume([] {}, &error), nullptr);
    EXPECT_NE(error.find("system bus"), std::string::npos) << error;
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The program starts on the message thread with this call: a bus that never answers holds it up for
// two seconds, not for libdbus's 25.
TEST(ResumeWatchWithoutBus, GivesUpOnABusThatNeverAnswersWithinTwoSeconds)
{
    test::SilentBus bus;
    ASSERT_FALSE(bus.address().empty());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(watchResume([] {}, &error), nullptr);
    const auto took = std::chrono::steady_clock::now() - started;
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_GE(bus.connections(), 1) << "the bus was never reached";
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(error.find("system bus"), std::string::npos) << error;
}

} // namespace
} // namespace brovanelle::platform
