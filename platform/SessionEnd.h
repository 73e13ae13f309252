#pragma once

#include <functional>
#include <memory>
#include <string>

namespace brovanelle::platform
{

// Tells the program that the user's session is ending, or that it was asked from outside to stop, so
// that it can quit in order instead of being ended where it stands. On Linux these are SIGTERM,
// SIGINT and SIGHUP; the signals' earlier handling comes back when the watch goes.
class SessionEndWatch
{
public:
    virtual ~SessionEndWatch() = default;
};

// Starts the process's one watch: each request calls `onSessionEnd` on the watch's own thread (never
// inside a signal handler; requests that come together give one call). Null with an error text when
// a watch already exists or the watch cannot start.
std::unique_ptr<SessionEndWatch> watchSessionEnd(std::function<void()> onSessionEnd, std::string* error);

} // namespace brovanelle::platform
