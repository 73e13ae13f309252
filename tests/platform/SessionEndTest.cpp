/*
 * Sends real signals to the test process and checks that the session-end watch turns them into
 * callbacks on a thread of its own. It also checks that the signal handling found at the start
 * comes back when the watch is destroyed, and that a second watch is refused while one lives.
 * Signal handling belongs to the whole process, so a test that changes it puts it back.
 */
#include "platform/SessionEnd.h"

#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace brovanelle::platform
{
namespace
{

using namespace std::chrono_literals;

std::atomic<int> earlierHandlerCalls{0};
void earlierHandler(int)
{
    ++earlierHandlerCalls;
}

// The callback holds a pointer to this object, so it must outlive the watch. The tests declare it
// first, and the watch is then destroyed before it.
struct Watched
{
    std::unique_ptr<SessionEndWatch> start()
    {
        std::string error;
        auto watch = watchSessionEnd(
            [this]
            {
                // Stored before the counter goes up: a test that has seen the atomic count change
                // can then read the thread's id, which is not atomic itself.
                thread = std::this_thread::get_id();
                ++calls;
            },
            &error);
        EXPECT_NE(watch, nullptr) << error;
        return watch;
    }

    std::atomic<int> calls{0};
    std::thread::id thread;
};

class SessionEndTest : public ::testing::TestWithParam<int>
{
};

TEST_P(SessionEndTest, SignalAsksForAnOrderlyQuitOnTheWatchThread)
{
    Watched watched;
    auto watch = watched.start();
    // kill() addresses the process as a whole, whereas raise() would pick the calling thread.
    ASSERT_EQ(kill(getpid(), GetParam()), 0);
    ASSERT_TRUE(test::eventually([&] { return watched.calls >= 1; }, 5s, 1ms));
    EXPECT_NE(watched.thread, std::this_thread::get_id());

    // A later request is heard as well.
    const int before = watched.calls;
    ASSERT_EQ(kill(getpid(), GetParam()), 0);
    EXPECT_TRUE(test::eventually([&] { return watched.calls > before; }, 5s, 1ms));
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionEndTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& signal)
                         { return std::string(sigabbrev_np(signal.param)); });

TEST(SessionEnd, EarlierHandlingComesBackWhenTheWatchGoes)
{
    struct sigaction earlier = {};
    earlier.sa_handler = earlierHandler;
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved[3] = {};
    const int numbers[] = {SIGTERM, SIGINT, SIGHUP};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sigaction(numbers[i], &earlier, &saved[i]), 0);

    {
        // The inner block destroys the watch at its end, which must bring the earlier handler
        // back.
        Watched watched;
        auto watch = watched.start();
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(test::eventually([&] { return watched.calls >= 1; }, 5s, 1ms));
        EXPECT_EQ(earlierHandlerCalls, 0);
    }
    for (const int number : numbers)
    {
        struct sigaction now = {};
        // A null new action only queries the current one.
        ASSERT_EQ(sigaction(number, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, earlierHandler) << sigabbrev_np(number);
    }
    // With the default handling in place this signal would end the test program.
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_TRUE(test::eventually([] { return earlierHandlerCalls == 1; }, 5s, 1ms));

    // Puts back what the process had before, for the tests that follow.
    for (int i = 0; i < 3; ++i)
        sigaction(numbers[i], &saved[i], nullptr);
}

TEST(SessionEnd, OneWatchAtATime)
{
    Watched first;
    auto watch = first.start();
    std::string error;
    EXPECT_EQ(watchSessionEnd([] {}, &error), nullptr);
    EXPECT_FALSE(error.empty());
    // Only the end of the first watch frees the place for the next one.
    watch.reset();

    Watched second;
    auto next = second.start();
    EXPECT_NE(next, nullptr);
    EXPECT_EQ(second.calls, 0);
}

} // namespace
} // namespace brovanelle::platform
