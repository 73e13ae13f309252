#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace brovanelle::platform
{

// A pipe that tells a thread waiting in poll(2) to stop waiting: the thread polls `readEnd()`, any
// other thread calls `wake()`. Both ends are non-blocking, so waking never blocks, however often it
// is called, and a signal handler may call it too (write(2) is async-signal-safe).
class WakePipe
{
public:
    WakePipe()
    {
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            ends[0] = ends[1] = -1;
    }
    ~WakePipe()
    {
        for (const int fd : ends)
            if (fd >= 0)
                ::close(fd);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool isOpen() const { return ends[0] >= 0; }
    int readEnd() const { return ends[0]; }

    // Writes `byte`; a full pipe already holds a wake-up, so that case is not an error.
    void wake(unsigned char byte = 1) const
    {
        const int saved = errno;
        ssize_t written = 0;
        do
            written = ::write(ends[1], &byte, 1);
        while (written < 0 && errno == EINTR);
        errno = saved;
    }

    // Empties the pipe; calls `take` with each byte it held.
    template <typename Take>
    void drain(Take&& take) const
    {
        unsigned char buffer[64];
        for (;;)
        {
            const ssize_t got = ::read(ends[0], buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            for (ssize_t i = 0; i < got; ++i)
                take(buffer[i]);
        }
    }

private:
    int ends[2] = {-1, -1};
};

} // namespace brovanelle::platform
