#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brovanelle
{

// Where the engine's times come from when it is not the steady clock: null in the program. Only the
// tests and fuzzers that step time by hand set it (tests/support/ManualClock.h), and set it back after.
inline std::atomic<std::int64_t (*)()> steadyClockOverride{nullptr};

// The engine's times: steady-clock readings in nanoseconds.
inline std::int64_t steadyNanoseconds()
{
    if (const auto source = steadyClockOverride.load(std::memory_order_relaxed))
        return source();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// (later - earlier) in milliseconds, as every time limit of the engine compares it.
inline double elapsedMs(std::int64_t later, std::int64_t earlier)
{
    return static_cast<double>(later - earlier) / 1e6;
}

} // namespace brovanelle
