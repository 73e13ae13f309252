/*
 * Runs the engine harness as a child with pipes on its standard input and output. A reader thread
 * parses each line of output as JSON and appends it to a list; callers send text through command
 * and wait on the list through waitForLine, on which the other waits are built. The list and the
 * end flag are guarded by the mutex, and a condition variable announces changes. Lines are never
 * removed, so an index stays valid for the life of the object.
 */
#include "tests/support/EngineHarness.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brovanelle::test
{

std::string engineHarnessPath()
{
    // The environment variable wins over the path set at build time. The bare name is the last
    // resort and is relative to the working directory, as posix_spawn does not search PATH.
    if (const char* path = std::getenv("BROVANELLE_ENGINE_HARNESS"))
        return path;
#ifdef BROVANELLE_ENGINE_HARNESS_PATH
    return BROVANELLE_ENGINE_HARNESS_PATH;
#else
    return "engine_harness";
#endif
}

EngineHarness::EngineHarness(const std::vector<std::string>& arguments)
{
    int input[2];
    int output[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 0
    // and 1 stay open there.
    if (::pipe2(input, O_CLOEXEC) != 0)
        return;
    if (::pipe2(output, O_CLOEXEC) != 0)
    {
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string path = engineHarnessPath();
    std::vector<std::string> args = {path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into `args`, which must not grow from here on.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Returns an error number, not -1. The child's pipe ends are closed in this process
    // afterwards, so that the reader can see end of file when the child exits.
    const int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0)
    {
        child = -1;
        ::close(input[1]);
        ::close(output[0]);
        return;
    }
    toChild = input[1];
    const int fromChild = output[0];
    reader = std::thread([this, fromChild] { readLoop(fromChild); });
    // Searches from the start, since the reader may have stored the line before this wait begins.
    const auto line = waitFor([](const Json& j) { return j.has("started"); }, Duration(30000), kFromStart);
    startedOk = line && (*line)["started"].boolean;
}

EngineHarness::~EngineHarness()
{
    // A sanitizer report or a crash in the engine shows as an unclean end of the program.
    if (child > 0 && !stop())
    {
        ADD_FAILURE() << "the engine harness did not end cleanly";
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    if (toChild >= 0)
        ::close(toChild);
    // The reader returns at end of file, once nobody holds the write end of the output pipe.
    if (reader.joinable())
        reader.join();
}

void EngineHarness::readLoop(int fd)
{
    // Keeps the unfinished tail between reads: after one complete line and half of another, the
    // first is parsed and the half waits for the rest.
    std::string pending;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            auto json = parseJson(pending.substr(0, end));
            pending.erase(0, end + 1);
            // Output that is not JSON is dropped and takes no index.
            if (!json)
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::move(*json));
            arrived.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    // Set after the last line is stored, so a waiter that sees it has already searched everything.
    ended = true;
    arrived.notify_all();
}

void EngineHarness::command(const std::string& line)
{
    if (toChild < 0)
        return;
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A pipe may accept only part of the text, so writing goes on from `done`.
    while (done < text.size())
    {
        const ssize_t n = ::write(toChild, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::size_t EngineHarness::mark()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
}

std::optional<std::size_t> EngineHarness::waitForLine(const std::function<bool(const Json&)>& match,
                                                      Duration timeout, std::size_t from)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex);
    // kFromNow is resolved under the lock, so a line arriving from this moment on cannot be
    // missed.
    std::size_t next = from == kFromNow ? lines.size() : from;
    for (;;)
    {
        // `match` runs with the mutex held, so it must not call methods of this object that lock
        // it, such as mark or lineAt. `next` keeps its place across wake-ups, and lines already
        // tested are not tested again.
        for (; next < lines.size(); ++next)
            if (match(lines[next]))
                return next;
        if (ended)
            return std::nullopt;
        // A line can arrive just as the deadline passes; `next` is then below the size, and the
        // loop searches once more before giving up.
        if (arrived.wait_until(lock, deadline) == std::cv_status::timeout && next == lines.size())
            return std::nullopt;
    }
}

Json EngineHarness::lineAt(std::size_t index)
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines.at(index);
}

std::optional<Json> EngineHarness::waitFor(const std::function<bool(const Json&)>& match, Duration timeout,
                                           std::size_t from)
{
    const auto index = waitForLine(match, timeout, from);
    if (!index)
        return std::nullopt;
    return lineAt(*index);
}

std::optional<Json> EngineHarness::waitForStatus(const std::function<bool(const Json&)>& match,
                                                 Duration timeout, std::size_t from)
{
    return waitFor([&](const Json& j) { return j.has("state") && match(j); }, timeout, from);
}

bool EngineHarness::waitForLog(const std::string& text, Duration timeout, std::size_t from)
{
    return waitFor([&](const Json& j)
                   { return j.has("log") && j["log"].text.find(text) != std::string::npos; },
                   timeout, from)
        .has_value();
}

std::optional<Json> EngineHarness::currentStatus()
{
    // Marked before the command goes out, as a quick answer could otherwise arrive before the wait
    // begins. The first status line after the mark is taken, whether or not the command caused it.
    const std::size_t from = mark();
    command("status");
    return waitForStatus([](const Json&) { return true; }, Duration(5000), from);
}

bool EngineHarness::sync(Duration timeout)
{
    // The harness numbers its answers 1, 2, 3 ... as this side numbers its requests.
    const auto number = static_cast<std::int64_t>(++syncsSent);
    command("sync");
    // The third call waits for "synced" equal to 3, so a late answer to a second call that timed
    // out does not satisfy it. The numbers do not repeat, which makes searching from the start
    // correct.
    return waitFor([&](const Json& j) { return j.has("synced") && j["synced"].integer() == number; }, timeout,
                   kFromStart)
        .has_value();
}

std::uint16_t EngineHarness::port()
{
    // The port may have been reported long ago, hence the search from the start; 0 is returned
    // when none shows up within 10 seconds.
    const auto line =
        waitForStatus([](const Json& j) { return j["port"].integer() != 0; }, Duration(10000), kFromStart);
    return line ? static_cast<std::uint16_t>((*line)["port"].integer()) : 0;
}

std::vector<std::string> EngineHarness::logLines()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& j : lines)
        if (j.has("log"))
            out.push_back(j["log"].text);
    return out;
}

bool EngineHarness::stop(Duration timeout)
{
    if (child <= 0)
        return true;
    command("stop");
    // A descriptor for the child that becomes readable when it ends, so that the wait has a deadline.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidFd >= 0)
    {
        pollfd entry{pidFd, POLLIN, 0};
        int r;
        do
            r = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        while (r < 0 && errno == EINTR);
        ::close(pidFd);
        // 0 means the deadline passed with the child still running; it is not reaped, and `child`
        // keeps its pid.
        if (r <= 0)
            return false;
    }
    int wstatus = 0;
    if (::waitpid(child, &wstatus, 0) != child)
        return false;
    child = -1;
    // Death by a signal fails the first test, a nonzero exit status the second.
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

} // namespace brovanelle::test
