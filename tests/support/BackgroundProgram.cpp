/*
 * Forks and runs a program with its standard streams on /dev/null. The constructor keeps the
 * child's pid, and the destructor passes it to stopAndReap, which blocks until the child has
 * ended.
 */
#include "tests/support/BackgroundProgram.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brovanelle::test
{

void stopAndReap(pid_t pid)
{
    // For kill, 0 means the caller's process group and -1 every process it may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment)
{
    if (arguments.empty())
        return;
    pid = fork();
    if (pid != 0)
        return;
    for (const std::string& entry : environment)
        putenv(const_cast<char*>(entry.c_str()));
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
}

BackgroundProgram::~BackgroundProgram()
{
    stopAndReap(pid);
}

} // namespace brovanelle::test
