#pragma once

#include <string>

namespace brovanelle::platform
{

// The folder that holds `path`: everything before its last '/', "/" for an entry of the root, and "."
// for a name without any '/'.
std::string parentFolder(const std::string& path);

// Creates a folder and its missing parents, each new one with `mode`; true when the folder exists.
bool createFolders(const std::string& path, unsigned mode = 0700);

enum class ReadResult
{
    ok,
    missing, // no such file
    failed   // it exists but could not be read whole
};

// The whole content of a file.
ReadResult readWholeFile(const std::string& path, std::string& content);

enum class ReplaceResult
{
    ok,
    writeFailed,  // the temporary file could not be written or flushed to the disk; the target is untouched
    replaceFailed // the move over the target failed, or its folder could not be flushed
};

// Writes `content` to `temporaryPath` (mode 0600), flushes it to the disk, renames it over `path` and
// flushes the folder, so that `path` holds either its old or its new content after any crash.
ReplaceResult replaceFileContent(const std::string& path, const std::string& temporaryPath,
                                 const std::string& content);

enum class CreateResult
{
    ok,
    exists, // something already has that name; it is left as it is
    failed  // the file could not be made or written whole; nothing is left under that name
};

// Creates `path` (mode 0600) only when nothing has that name yet, writes `content` and flushes it to the
// disk. Never replaces or changes an existing file.
CreateResult createNewFile(const std::string& path, const std::string& content);

// Moves the file (or whatever has that name) at `path` to the first name "<path><stem>N", N = 1, 2, ...,
// that nothing has yet, and flushes the folder to the disk. Never replaces anything: a name taken
// meanwhile by another process is skipped. The new name, or empty when nothing could be moved.
std::string moveAside(const std::string& path, const std::string& stem);

// Test seam: when set, runs after the temporary file is on the disk and before the rename.
extern void (*beforeReplaceHook)(const std::string& temporaryPath);

} // namespace brovanelle::platform
