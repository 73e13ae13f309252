#pragma once

#include <cstddef>
#include <vector>

namespace brovanelle::test
{

constexpr std::size_t kSkipFrames = 4800;     // the resampler's and the stream's start
constexpr std::size_t kAnalysisFrames = 9600; // 0.2 s: every test tone falls on a Goertzel bin

// Interleaved 48 kHz samples in which channel c carries testToneHz(c) at kTestToneAmplitude and none of
// the other channels' tones.
void expectOwnTonePerChannel(const std::vector<float>& samples, std::size_t channels);

} // namespace brovanelle::test
