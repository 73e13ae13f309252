#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace brovanelle::test
{

// The engine harness plays a distinct sine in every channel; the tests look for these frequencies.
// All of them stay far below the 24 kHz limit of a 48 kHz stream and none is a multiple of another's
// Goertzel bin at the analysis lengths the tests use.
inline double testToneHz(std::size_t channel)
{
    return 250.0 + 125.0 * static_cast<double>(channel);
}

constexpr float kTestToneAmplitude = 0.5f;

// Amplitude of the component at `hz` in `count` samples (stride apart) at `rate`, by the Goertzel
// recurrence: a sine of amplitude a gives about a.
inline double toneAmplitude(const float* samples, std::size_t count, std::size_t stride, double rate,
                            double hz)
{
    const double w = 2.0 * M_PI * hz / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const double s0 = samples[i * stride] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

} // namespace brovanelle::test
