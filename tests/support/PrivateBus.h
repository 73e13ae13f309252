#pragma once

#include "tests/support/TempDir.h"

#include <string>
#include <sys/types.h>

namespace brovanelle::test
{

// A D-Bus daemon of the test's own, listening on a socket in a private folder (or at `socketPath`
// when given) and allowing every connection, name and message. Stopped on destruction.
class PrivateBus
{
public:
    explicit PrivateBus(const std::string& socketPath = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon did not start.
    const std::string& address() const { return busAddress; }

private:
    TempDir folder;
    std::string busAddress;
    pid_t daemon = -1;
};

} // namespace brovanelle::test
