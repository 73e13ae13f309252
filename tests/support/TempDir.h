#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace brovanelle::test
{

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::string file(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

// The whole file as it is; empty when it cannot be read.
std::string readText(const std::string& path);
// Replaces the file's content with `text`.
void writeText(const std::string& path, const std::string& text);
// The permission bits of a file or folder; a failed stat is a test failure.
mode_t modeOf(const std::string& path);

} // namespace brovanelle::test
