#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace brovanelle::test
{

// Ends a child process (SIGTERM) and waits for it; nothing for a pid of 0 or less.
void stopAndReap(pid_t pid);

// Runs a program with its arguments in the background, with the extra environment entries
// ("NAME=value") added, its output discarded. Stopped and reaped on destruction.
class BackgroundProgram
{
public:
    BackgroundProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool started() const { return pid > 0; }
    pid_t processId() const { return pid; }

private:
    pid_t pid = -1;
};

} // namespace brovanelle::test
