#pragma once

#include <string>

namespace brovanelle::platform
{

// An exclusive lock on a file that exists only to be locked, shared by every process of the user. The
// lock belongs to this object's own open file, so two objects of one process exclude each other too, and
// it is released when the process ends in any way.
class FileLock
{
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates the file (mode 0600) when missing, then waits without a time-out for the lock.
    bool lock(const std::string& path);
    void unlock();

private:
    int descriptor = -1;
};

} // namespace brovanelle::platform
