#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>

namespace brovanelle::platform
{

// open(2), called again while a signal interrupts it; errno is left as the last call set it.
inline int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd = -1;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace brovanelle::platform
