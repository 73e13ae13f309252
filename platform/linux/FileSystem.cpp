/*
 * Reads, creates, moves and replaces files through POSIX calls, so that a name in use is not
 * overwritten by accident and new content reaches the disk before it counts as saved. Replacing
 * goes through a temporary file: write, sync, close, rename over the target, then sync the folder
 * that holds the name. Creating and moving aside refuse an existing target instead. Failures come
 * back as result values, and several branches choose theirs by errno, so no other call may come
 * between a failed call and that check.
 */
#include "platform/FileSystem.h"

#include "platform/linux/Posix.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brovanelle::platform
{

// Called when set, once the temporary file is complete and closed but before the target changes;
// the old content is still in place then.
void (*beforeReplaceHook)(const std::string& temporaryPath) = nullptr;

namespace
{
// write may take fewer bytes than asked, so the loop moves on by what was taken: 10 bytes of which
// 4 were written leave 6 from data + 4. Size 0 succeeds without a write.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool isFolder(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A rename that fails instead of replacing an existing target. File systems that cannot refuse in
// the rename itself get a hard link, which never replaces either, and the old name removed.
int renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two errors mean that the flag or the call is not supported; others, EEXIST among
    // them, go to the caller in errno.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (::link(from.c_str(), to.c_str()) != 0)
        return -1;
    if (::unlink(from.c_str()) != 0)
    {
        // The second name is taken back so that the file keeps just its old one; errno is saved
        // because this unlink may change it.
        const int saved = errno;
        ::unlink(to.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

// A rename is an entry in the folder, so the folder itself is synced, not the file.
bool syncFolderOf(const std::string& path)
{
    const int folder = openRetrying(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    const bool synced = ::fsync(folder) == 0;
    ::close(folder);
    return synced;
}
} // namespace

std::string parentFolder(const std::string& path)
{
    // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool createFolders(const std::string& path, unsigned mode)
{
    if (path.empty() || isFolder(path))
        return !path.empty();
    // Recursion ends at a folder that exists, at the latest "/" or ".".
    const std::string parent = parentFolder(path);
    if (parent != path && !createFolders(parent, mode))
        return false;
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0)
        return true;
    // Another process may have made the folder since the check above; a plain file of that name
    // still fails.
    return errno == EEXIST && isFolder(path);
}

ReadResult readWholeFile(const std::string& path, std::string& content)
{
    content.clear();
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
    char buffer[16384];
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            ::close(fd);
            // A caller never gets part of a file along with a failure.
            content.clear();
            return ReadResult::failed;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ReadResult::ok;
}

CreateResult createNewFile(const std::string& path, const std::string& content)
{
    const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? CreateResult::exists : CreateResult::failed;
    const bool written = writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written)
    {
        ::unlink(path.c_str());
        // The partial file is removed, else the next attempt would report that it exists.
        return CreateResult::failed;
    }
    return CreateResult::ok;
}

std::string moveAside(const std::string& path, const std::string& stem)
{
    for (int n = 1; n <= 1000; ++n)
    {
        const std::string candidate = path + stem + std::to_string(n);
        if (renameWithoutReplacing(path, candidate) == 0)
        {
            syncFolderOf(path); // the move has happened either way; this only hastens it to the disk
            return candidate;
        }
        // Only a taken name leads to the next number: with stem ".old", "f.old1" is tried, then
        // "f.old2".
        if (errno != EEXIST)
            return {};
    }
    return {};
}

ReplaceResult replaceFileContent(const std::string& path, const std::string& temporaryPath,
                                 const std::string& content)
{
    const int fd = openRetrying(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return ReplaceResult::writeFailed;
    // A temporary file left by an older save keeps its mode through O_TRUNC.
    const bool written =
        ::fchmod(fd, 0600) == 0 && writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // On failure the target is untouched and the temporary file stays for the caller to remove.
    if (::close(fd) != 0 || !written)
        return ReplaceResult::writeFailed;

    if (beforeReplaceHook != nullptr)
        beforeReplaceHook(temporaryPath);

    if (::rename(temporaryPath.c_str(), path.c_str()) != 0)
        return ReplaceResult::replaceFailed;
    // replaceFailed can also mean that the rename was done but the folder could not be synced.
    return syncFolderOf(path) ? ReplaceResult::ok : ReplaceResult::replaceFailed;
}

} // namespace brovanelle::platform
