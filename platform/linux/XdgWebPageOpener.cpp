#include "platform/WebPageOpener.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brovanelle::platform
{

namespace
{

// The file that execvp would start for `name`: the first regular file of that name on the PATH that
// may be executed; empty when there is none.
std::string findOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        // An empty entry is the working folder, as for execvp.
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        struct stat info = {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == folders.size())
            return {};
        start = end + 1;
    }
}

// Hands the page to xdg-open as one argument of its own; no shell ever sees the address. xdg-open may
// run as long as the browser it starts, so it runs under `setsid -f`, whose own process ends at once:
// it is reaped here, and xdg-open, left without a parent, is reaped by the system. Since setsid ends
// before xdg-open starts, xdg-open is looked up here first and handed to setsid by its full path: a
// page counts as opened only when there is an xdg-open to start. The browser gets no descriptor of
// the host besides the standard output and error, and the default signal handling.
class XdgWebPageOpener final : public WebPageOpener
{
public:
    bool openPage(const std::string& url, std::string* error) override
    {
        if (!isOpenableWebAddress(url))
            return fail(error, "not an https address");
        std::string opener = findOnPath("xdg-open");
        if (opener.empty())
            return fail(error, "could not start xdg-open: no such program on the PATH");

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        sigset_t noSignals;
        sigemptyset(&noSignals);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigmask(&attributes, &noSignals);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::string program = "setsid";
        std::string forkFlag = "-f";
        std::string page = url;
        char* const arguments[] = {program.data(), forkFlag.data(), opener.data(), page.data(), nullptr};
        pid_t child = -1;
        const int spawned = posix_spawnp(&child, program.c_str(), &actions, &attributes, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            return fail(error, std::string("could not start setsid: ") + std::strerror(spawned));

        int status = 0;
        pid_t reaped = -1;
        do
            reaped = waitpid(child, &status, 0);
        while (reaped < 0 && errno == EINTR);
        if (reaped != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return fail(error, "could not start xdg-open");
        return true;
    }

private:
    static bool fail(std::string* error, const std::string& text)
    {
        if (error != nullptr)
            *error = text;
        return false;
    }
};

} // namespace

std::unique_ptr<WebPageOpener> makeWebPageOpener()
{
    return std::make_unique<XdgWebPageOpener>();
}

} // namespace brovanelle::platform
