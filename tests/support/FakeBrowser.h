#pragma once

// Header only, like the other small helpers here.

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brovanelle::test
{

// Puts a stand-in xdg-open first on the PATH while it lives; it records the arguments of each call.
class FakeBrowser
{
public:
    FakeBrowser() : oldPath(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
    {
        const std::string script = dir.file("xdg-open");
        writeText(script, "#!/bin/sh\n"
                          "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.tmp\"\n"
                          "mv \"$0.tmp\" \"$0.called\"\n");
        chmod(script.c_str(), 0700);
        setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
    }
    ~FakeBrowser() { setenv("PATH", oldPath.c_str(), 1); }

    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    // What the last call was given: the argument count, then each argument on a line; empty when no
    // call came within a few seconds.
    std::string waitForCall()
    {
        const std::string record = dir.file("xdg-open.called");
        if (!eventually([&] { return std::filesystem::exists(record); }, std::chrono::seconds(10),
                        std::chrono::milliseconds(5)))
            return {};
        const std::string text = readText(record);
        std::filesystem::remove(record);
        return text;
    }

    TempDir dir;

private:
    const std::string oldPath;
};

} // namespace brovanelle::test
