#pragma once

#include <functional>
#include <memory>
#include <string>

namespace brovanelle::platform
{

// Keeps one running instance of the program per user: a later launch by the same user hands over to
// the running instance, which shows its window, instead of starting a second one. Instances of other
// users are neither seen nor reachable, and their requests are refused.
class SingleInstance
{
public:
    enum class Claim
    {
        primary,     // this process is the user's running instance until the object is destroyed
        handedOver,  // another instance runs and has taken the request to show its window
        anotherRuns, // another instance holds the claim but did not take the request (see the error)
        unavailable  // neither could be done (see the error); the caller may run on alone
    };

    virtual ~SingleInstance() = default;

    // Called once. Waits at most a few seconds for an instance that is starting or busy, and for one
    // that is quitting to end. As primary, each request of a later launch calls `onShowRequest` on this
    // object's own thread, never on the caller's; the destructor waits for a call in progress, and no
    // call comes after it.
    virtual Claim claim(std::function<void()> onShowRequest, std::string* error) = 0;

    // For a primary instance that has begun to quit: from now on a later launch is not handed the
    // request (a window that is about to go cannot be shown) but waits until this object is gone,
    // then runs as the new primary. A request under way is answered first; no `onShowRequest` comes
    // once this returns. Any thread, any number of times; nothing for an instance that is not primary.
    virtual void stopTakingRequests() = 0;
};

// The single instance of the program that calls itself `name` (lower case, no '/').
std::unique_ptr<SingleInstance> makeSingleInstance(const std::string& name);

} // namespace brovanelle::platform
