#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/Simd.h"

namespace brovanelle
{

namespace sinc
{
struct Job;
}

// Polyphase windowed-sinc sample-rate converter for interleaved float audio. A table of 257 phases of
// 64 taps is built once per instance; each output frame interpolates linearly between the two phases
// that bracket its fractional input position. Equal rates copy the input unchanged.
//
// The result is defined to the float: every channel's sum runs from 0 in tap order, in single
// precision, however the input is divided into calls. Speed comes from working on all channels of a
// frame together and on several output frames at once, never from reordering a sum.
//
// Not thread-safe: one instance is used by one thread at a time (the engine's network thread).
class SincResampler
{
public:
    static constexpr int kTaps = 64;
    static constexpr int kPhases = 256;
    static constexpr int kRows = kPhases + 1;
    // Silent frames in front of the first input frame: the past of output frame 0.
    static constexpr int kLeadIn = 31;
    static constexpr int kMaxChannels = 16;
    // Beyond this ratio either way one call could make an unbounded amount of output, or positions
    // would leave the range of the 64-bit frame arithmetic.
    static constexpr double kMaxRatio = 64.0;

    // True when an instance for these arguments converts audio: both rates finite and above 0, their
    // ratio within 1/kMaxRatio to kMaxRatio (or the rates equal), 1 to kMaxChannels channels.
    static bool validate(double inRate, double outRate, int channels, std::string* error = nullptr);

    // Arguments that `validate` refuses give an inert instance: isValid() is false, process appends
    // nothing and reset does nothing. Its kernels are built for `simd`, or for the best set this
    // processor runs when it lacks that one; the output is the same with any.
    SincResampler(double inRate, double outRate, int channels, Simd simd = bestSimd());

    bool isValid() const { return valid; }
    bool isPassthrough() const { return passthrough; }
    Simd getSimd() const { return simd; }
    int getChannels() const { return channels; }
    double getRatio() const { return ratio; }
    // 257 rows of 64 coefficients, row-major; row p filters the fractional offset p/256. Empty when
    // the instance is a passthrough or invalid.
    const std::vector<float>& getPhaseTable() const { return phaseTable; }

    // Appends every output frame the input so far completes to `output` (interleaved, `channels`
    // floats each); never clears or shrinks it. `input` holds `frames` interleaved frames.
    void process(const float* input, std::size_t frames, std::vector<float>& output);

    // How many more input frames `process` must be given before it has made `frames` more output
    // frames than it has so far (0 when the input so far already completes them). An inert instance
    // never makes any: the largest count.
    std::uint64_t inputNeededFor(std::uint64_t frames) const;

    // Forgets all input and returns to the state of a new instance; the table is kept.
    void reset();

    // Modified Bessel function of the first kind, order 0 (the Kaiser window's kernel).
    static double besselI0(double z);

private:
    void buildPhaseTable();
    void buildInterpolationRows();
    void primeHistory();
    std::size_t countReadyFrames(std::int64_t end) const;

    double inRate;
    double outRate;
    int channels;
    bool passthrough = false;
    double ratio;
    std::vector<float> phaseTable;
    // What the kernels read: for each of the 256 phases, its 64 coefficients and then their differences
    // to the next row, rounded to float exactly as the interpolation would round them.
    std::vector<float> interpolationRows;
    // Interleaved input frames that later output frames still need; ends with the newest frame.
    std::vector<float> history;
    std::uint64_t outputCount = 0;
    // Absolute index of history's first frame; absolute 0 to 30 are the silent lead-in.
    std::int64_t historyStart = 0;
    bool valid = false;
    Simd simd = Simd::portable;
    void (*renderFn)(const sinc::Job&) = nullptr;
};

} // namespace brovanelle
