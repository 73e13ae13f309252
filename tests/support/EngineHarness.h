#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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
// fits arrives (lines seen earlier count too, unless `from` says where to start).
class EngineHarness
{
public:
    using Duration = std::chrono::milliseconds;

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
    // The first line from `from` on for which `match` holds.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match,
                                Duration timeout = Duration(5000), std::size_t from = 0);
    // A status line (one with "state") that matches.
    std::optional<Json> waitForStatus(const std::function<bool(const Json&)>& match,
                                      Duration timeout = Duration(5000), std::size_t from = 0);
    // A log line containing the text.
    bool waitForLog(const std::string& text, Duration timeout = Duration(5000), std::size_t from = 0);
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
};

// Path of the built engine harness program.
std::string engineHarnessPath();

} // namespace brovanelle::test
