/*
 * Supplies the default timing of a capture backend, from the steady clock and thread sleep, and
 * sorts device channels into speaker order.
 */
#include "platform/LoopbackBackend.h"

#include <algorithm>
#include <numeric>
#include <thread>

namespace brovanelle::platform
{

std::vector<int> speakerOrder(const std::vector<Speaker>& deviceSpeakers)
{
    std::vector<int> order(deviceSpeakers.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) {
                         // Compares speakers but moves their indices: frontRight, frontLeft, other
                         // gives 1, 0, 2.
                         return deviceSpeakers[static_cast<std::size_t>(a)] <
                                deviceSpeakers[static_cast<std::size_t>(b)];
                     });
    return order;
}

std::chrono::steady_clock::time_point LoopbackBackend::now()
{
    return std::chrono::steady_clock::now();
}

void LoopbackBackend::pause(std::chrono::microseconds duration)
{
    std::this_thread::sleep_for(duration);
}

void LoopbackBackend::waitForAudio(std::chrono::microseconds)
{
    // Goes through the virtual pause, so a backend's own clock governs this wait too.
    pause(kPass);
}

void LoopbackBackend::wake() {}

} // namespace brovanelle::platform
