/*
 * Holds an exclusive flock on a file, created when missing, from lock until unlock or destruction;
 * lock blocks until it is granted.
 */
#include "platform/FileLock.h"

#include "platform/linux/Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brovanelle::platform
{

FileLock::~FileLock()
{
    unlock();
}

bool FileLock::lock(const std::string& path)
{
    // One object holds at most one lock, so an earlier one is given up even if the new one then
    // fails.
    unlock();
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    int result = 0;
    do
        result = ::flock(fd, LOCK_EX);
    while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        ::close(fd);
        return false;
    }
    descriptor = fd;
    return true;
}

void FileLock::unlock()
{
    if (descriptor < 0)
        return;
    ::flock(descriptor, LOCK_UN);
    ::close(descriptor);
    descriptor = -1;
}

} // namespace brovanelle::platform
