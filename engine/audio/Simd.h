#pragma once

namespace brovanelle
{

// The instruction sets that the audio kernels (the FIFO's write, the resampler's filter) are built for.
// Every kernel gives the same results bit for bit whichever set it runs on; they differ only in speed.
// A kernel for AVX2 is taken when the processor has it; tests ask for each set in turn.
enum class Simd
{
    portable, // plain C++
    sse2,
    avx2,
};

bool simdSupported(Simd simd);
// The fastest set this processor runs, found once.
Simd bestSimd();
// `simd` when the processor runs it, else bestSimd().
Simd simdOrBest(Simd simd);
const char* simdName(Simd simd);

} // namespace brovanelle
