#include "platform/SystemInfo.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brovanelle::platform
{

std::string computerName()
{
    char buffer[256] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0)
        return {};
    std::string name(buffer);
    if (const auto dot = name.find('.'); dot != std::string::npos)
        name.resize(dot);
    return name;
}

std::string configFolder()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
    {
        if (const passwd* entry = getpwuid(getuid()); entry != nullptr)
            home = entry->pw_dir;
    }
    if (home == nullptr || home[0] == '\0')
        return {};
    return std::string(home) + "/.config";
}

namespace
{
bool makeFolder(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) == 0)
        return true;
    struct stat info = {};
    return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
} // namespace

std::string userDataFolder()
{
    const std::string base = configFolder();
    if (base.empty() || !makeFolder(base, 0700))
        return {};
    const std::string folder = base + "/Brovanelle";
    if (!makeFolder(folder, 0700))
        return {};
    return folder;
}

std::string runningProgramPath()
{
    // The kernel's link names the file itself; the name the program was started by (argv[0], or what
    // the loader reports) may be a bare name found on the PATH, or relative to another folder.
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size() || path[0] != '/')
        return {};
    path.resize(static_cast<std::size_t>(length));
    return path;
}

} // namespace brovanelle::platform
