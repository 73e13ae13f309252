#pragma once

#include <cstdint>

#include "engine/server/SteadyClock.h"

namespace brovanelle::test
{

// While one exists, the engine's clock stands still until the test moves it: deterministic time for an
// engine on the in-memory transport, where the test is the network thread. One at a time, and only
// where no other thread of the process runs an engine.
class ManualClock
{
public:
    // Starts at an arbitrary, clearly non-zero time, as a steady clock would.
    explicit ManualClock(std::int64_t startNs = 1'000'000'000'000) : previous(steadyClockOverride.load())
    {
        now() = startNs;
        steadyClockOverride.store(&read);
    }
    ~ManualClock() { steadyClockOverride.store(previous); }

    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    std::int64_t nanoseconds() const { return now(); }
    void advanceNs(std::int64_t ns) { now() += ns; }
    void advanceMs(std::int64_t ms) { now() += ms * 1'000'000; }

private:
    static std::int64_t& now()
    {
        static std::int64_t value = 0;
        return value;
    }
    static std::int64_t read() { return now(); }

    std::int64_t (*previous)();
};

} // namespace brovanelle::test
