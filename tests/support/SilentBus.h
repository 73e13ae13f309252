#pragma once

#include "tests/support/TempDir.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brovanelle::test
{

// A bus that is there and never answers, as a hung dbus-daemon or a stuck session manager: a Unix
// socket in a private folder that takes every connection and reads what comes, but never writes a
// byte, until it is destroyed.
class SilentBus
{
public:
    SilentBus();
    ~SilentBus();
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    // "unix:path=..."; empty when the socket could not be made.
    const std::string& address() const { return busAddress; }
    // How many connections it has taken so far.
    int connections() const { return taken; }

private:
    void serve();

    TempDir folder;
    std::string busAddress;
    int listenFd = -1;
    int stopFds[2] = {-1, -1};
    std::atomic<int> taken{0};
    std::vector<int> clients; // the listener thread's only
    std::thread listener;
};

} // namespace brovanelle::test
