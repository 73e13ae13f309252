#pragma once

// Register shuffles shared by the AVX2 kernels, included only by the files built for AVX2. Internal
// linkage, as for every helper of those files: no copy built for AVX2 can stand in for another.

#include <immintrin.h>

namespace brovanelle
{
namespace
{

// A 4 × 4 transpose in each 128-bit half: out[i] holds element i of each of v[0] to v[3], from the
// same half.
inline void transposeHalves(const __m256* v, __m256* out)
{
    const __m256 a = _mm256_unpacklo_ps(v[0], v[1]);
    const __m256 b = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 c = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 d = _mm256_unpackhi_ps(v[2], v[3]);
    out[0] = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));
    out[1] = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));
    out[2] = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
    out[3] = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
}

// An 8 × 8 transpose: out[k] holds element k of each of v[0] to v[7].
inline void transpose8(const __m256* v, __m256* out)
{
    __m256 low[4];
    __m256 high[4];
    transposeHalves(v, low);
    transposeHalves(v + 4, high);
    for (int k = 0; k < 4; ++k)
    {
        out[k] = _mm256_permute2f128_ps(low[k], high[k], 0x20);
        out[k + 4] = _mm256_permute2f128_ps(low[k], high[k], 0x31);
    }
}

} // namespace
} // namespace brovanelle
