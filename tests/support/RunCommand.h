#pragma once

// Header only: the DNS-SD check program uses it without linking the rest of the test support.

#include <cstdio>
#include <string>

namespace brovanelle::test
{

// Runs a shell command line and returns what it wrote to its standard output. `status`, when given,
// receives pclose's status; it is left as it was when the command could not be started.
inline std::string runCommand(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof(buffer), pipe))
        output.append(buffer, got);
    const int result = pclose(pipe);
    if (status != nullptr)
        *status = result;
    return output;
}

// The same with the command's error output in what it returns.
inline std::string runCommandWithErrors(const std::string& command, int* status = nullptr)
{
    return runCommand("(" + command + ") 2>&1", status);
}

} // namespace brovanelle::test
