#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tests/support/Json.h"

namespace brovanelle::test
{

// Runs the engine harness program as a child process and talks to it: commands go to its standard
// input, every JSON line it prints is collected. Waits take a timeout and return as soon as a line that
// fits arrives. They look only at lines that arrive from now on, unless `from` says where to start: a
// mark taken before the action whose outcome is awaited, or kFromStart for everything printed so far.
class EngineHarness
{
public:
    using Duration = std::chrono::milliseconds;
    static constexpr std::size_t kFromStart = 0;
    static constexpr std::size_t kFromNow = std::numeric_limits<std::size_t>::max();

    // Starts the program with these arguments (after its path) and waits for it to report its start.
    explicit EngineHarness(const std::vector<std::string>& arguments);
    // Sends "stop" and waits for the program to end; kills it when it does not.
    ~EngineHarness();

    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    bool started() const { return startedOk; }
    void command(const std::string& line);

    // Index of the next line to arrive; pass it as `from` to wait only for later lines.
    std::size_t mark();
    // Index of the first line from `from` on for which `match` holds.
    std::optional<std::size_t> waitForLine(const std::function<bool(const Json&)>& match,
                                           Duration timeout = Duration(5000), std::size_t from = kFromNow);
    // A line that has arrived, by index.
    Json lineAt(std::size_t index);
    // The first line from `from` on for which `match` holds.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match,
                                Duration timeout = Duration(5000), std::size_t from = kFromNow);
    // A status line (one with "state") that matches.
    std::optional<Json> waitForStatus(const std::function<bool(const Json&)>& match,
                                      Duration timeout = Duration(5000), std::size_t from = kFromNow);
    // A log line containing the text.
    bool waitForLog(const std::string& text, Duration timeout = Duration(5000), std::size_t from = kFromNow);
    // Waits until the engine has run every command given before this call: "sync", answered on the
    // network thread behind them.
    bool sync(Duration timeout = Duration(5000));
    // Asks for a status line now and returns it.
    std::optional<Json> currentStatus();
    // The port the engine listens on, once it does.
    std::uint16_t port();
    std::vector<std::string> logLines();
    // Sends "stop" and waits for the process to end; true when it ended by itself with status 0.
    bool stop(Duration timeout = Duration(10000));

private:
    void readLoop(int fd);

    pid_t child = -1;
    int toChild = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Json> lines;
    bool ended = false;
    bool startedOk = false;
    std::uint64_t syncsSent = 0; // test thread only
};

// Path of the built engine harness program.
std::string engineHarnessPath();

} // namespace brovanelle::test
