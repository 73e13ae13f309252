/*
 * Writes a configuration file, forks a dbus-daemon that reads it, and takes the address the daemon
 * prints as the sign that it is up. The address travels over a pipe that is the child's standard
 * output. The constructor therefore blocks until a line, an end of file or the time limit comes,
 * and the destructor passes the child's pid to stopAndReap.
 */
#include "tests/support/PrivateBus.h"

#include "tests/support/BackgroundProgram.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace brovanelle::test
{

namespace
{
// The first line the descriptor gives within ten seconds, without its line end.
std::string firstLine(int fd)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The wait shrinks with each pass, so output that trickles in without a line end can't
        // stretch the limit.
        pollfd readable = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        // End of file means the daemon is gone without a full line, so the caller learns of a
        // failed start at once.
        if (got <= 0)
            return {};
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}
} // namespace

PrivateBus::PrivateBus(const std::string& socketPath)
{
    const std::string socket = socketPath.empty() ? folder.file("bus") : socketPath;
    const std::string config = folder.file("bus.conf");
    writeText(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n"
                      "  <type>session</type>\n"
                      "  <listen>unix:path=" +
                          socket +
                          "</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow user=\"*\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow receive_sender=\"*\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n");
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return;
    daemon = fork();
    if (daemon == 0)
    {
        // The copy made by dup2 stays open across exec, while the pipe's own descriptors are
        // close-on-exec and vanish there.
        dup2(output[1], STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDERR_FILENO);
        const std::string configOption = "--config-file=" + config;
        execlp("dbus-daemon", "dbus-daemon", configOption.c_str(), "--nofork", "--nopidfile", "--nosyslog",
               "--print-address=1", static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit skips the exit handlers and stream flushing that
        // belong to the parent's copy of the process.
        _exit(127);
    }
    // The parent must drop its write end before reading: while it is open, a daemon that dies
    // gives no end of file and firstLine waits out its ten seconds.
    close(output[1]);
    if (daemon > 0)
        busAddress = firstLine(output[0]);
    close(output[0]);
}

PrivateBus::~PrivateBus()
{
    stopAndReap(daemon);
}

} // namespace brovanelle::test
