#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brovanelle::test
{

// Two private network namespaces joined by a point-to-point link that holds every IP packet for a set
// time in each direction, and optionally passes no more than a set number of bytes a second: a phone
// some distance away on a real network, without touching the machine's own interfaces (each end is a TUN
// device inside its own namespace; a relay thread moves the packets between them).
//
// `make` moves the calling thread into the near namespace for good (the computer's side: threads it
// starts from then on live there too, and so do the sockets they open); `inFar` runs a function with the
// calling thread in the far namespace (the phone's side), for the sockets it opens. Needs root.
class DelayedLink
{
public:
    static constexpr const char* kNearAddress = "10.77.0.1";
    static constexpr const char* kFarAddress = "10.77.0.2";

    // Null, with the reason in *error, when the namespaces or the link could not be made.
    static std::unique_ptr<DelayedLink> make(std::string* error);
    ~DelayedLink();

    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;

    // Each packet is held this long in each direction (the round trip is twice it). 0 at first.
    void setOneWayDelay(std::chrono::microseconds delay);
    // Bytes a second each direction passes at most (0: no limit, the first setting).
    void setRate(std::uint64_t bytesPerSecond);

    // Runs fn on the calling thread inside the far namespace and returns its result; the thread is back
    // in the near namespace afterwards.
    template <typename Fn>
    auto inFar(Fn&& fn) -> decltype(fn())
    {
        struct Back
        {
            const DelayedLink& link;
            ~Back() { link.enter(link.nearNamespace); }
        };
        enter(farNamespace);
        const Back back{*this};
        return fn();
    }

private:
    DelayedLink() = default;

    struct Held
    {
        std::int64_t releaseAt = 0; // steady-clock ns
        std::vector<std::uint8_t> packet;
    };
    // One direction: what was read from one TUN device and waits to be written into the other.
    struct Direction
    {
        int from = -1;
        int to = -1;
        std::deque<Held> held;
        std::int64_t lineFreeAt = 0; // when the rate limit lets the next packet start
    };

    void enter(int space) const;
    void relay();
    // Reads what `direction.from` holds and queues it; false when the device failed.
    bool take(Direction& direction, std::int64_t now);

    int nearNamespace = -1;
    int farNamespace = -1;
    int nearDevice = -1;
    int farDevice = -1;
    int stopPipe[2] = {-1, -1};

    std::mutex mutex; // guards the two settings
    std::int64_t delayNs = 0;
    std::uint64_t rate = 0;

    std::thread relayThread; // owns both directions
};

} // namespace brovanelle::test
