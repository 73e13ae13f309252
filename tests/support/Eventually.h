#pragma once

// Header only: the DNS-SD check program uses it without linking the rest of the test support.

#include <chrono>
#include <functional>
#include <thread>

namespace brovanelle::test
{

// Tries the condition, then again every `pollEvery` until it holds (true) or `timeout` has passed
// (false).
inline bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration timeout,
                       std::chrono::steady_clock::duration pollEvery)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollEvery);
    }
    return true;
}

} // namespace brovanelle::test
