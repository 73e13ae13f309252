#pragma once

#include <chrono>
#include <cstdint>

namespace brovanelle
{

// The engine's times: steady-clock readings in nanoseconds.
inline std::int64_t steadyNanoseconds()
{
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
