#pragma once

// Inner loops of SincResampler, included by SincResampler.cpp alone (built without contraction of
// multiply-adds). Every path computes the same float operations in the same order for each channel's
// sum; the vector paths only put independent sums (channels of a frame, neighbouring output frames)
// side by side in one register, so they give the generic path's results bit for bit.

#include "engine/audio/SincResampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brovanelle::sinc
{

constexpr int kTaps = SincResampler::kTaps;

// Where output frame n reads: the first input frame of its window (absolute index), and the two table
// rows with the interpolation weight between them.
struct Tap
{
    std::int64_t first;
    int phase;
    float t;
};

inline std::int64_t baseOf(std::uint64_t n, double ratio)
{
    return static_cast<std::int64_t>(std::floor(static_cast<double>(n) * ratio + SincResampler::kLeadIn));
}

inline Tap tapOf(std::uint64_t n, double ratio)
{
    const double position = static_cast<double>(n) * ratio + SincResampler::kLeadIn;
    const std::int64_t base = static_cast<std::int64_t>(std::floor(position));
    const double scaled = (position - static_cast<double>(base)) * SincResampler::kPhases;
    const int phase = std::min(static_cast<int>(scaled), SincResampler::kPhases - 1);
    return {base - SincResampler::kLeadIn, phase, static_cast<float>(scaled - phase)};
}

// C[j] = R0[j] + t × (R1[j] − R0[j]), in float.
inline void interpolateRows(const float* table, const Tap& tap, float* coef)
{
    const float* r0 = table + static_cast<std::size_t>(tap.phase) * kTaps;
    const float* r1 = r0 + kTaps;
#if defined(__SSE2__)
    const __m128 t = _mm_set1_ps(tap.t);
#pragma GCC unroll 16
    for (int j = 0; j < kTaps; j += 4)
    {
        const __m128 a = _mm_loadu_ps(r0 + j);
        const __m128 b = _mm_loadu_ps(r1 + j);
        _mm_storeu_ps(coef + j, _mm_add_ps(a, _mm_mul_ps(t, _mm_sub_ps(b, a))));
    }
#else
    const float t = tap.t;
    for (int j = 0; j < kTaps; ++j)
        coef[j] = r0[j] + t * (r1[j] - r0[j]);
#endif
}

// Coefficients and window starts of K consecutive output frames.
template <int C, int K>
struct Block
{
    alignas(16) float coef[K][kTaps];
    const float* x[K];

    Block(const float* table, const float* frames, std::int64_t historyStart, std::uint64_t firstFrame,
          double ratio)
    {
        for (int k = 0; k < K; ++k)
        {
            const Tap tap = tapOf(firstFrame + static_cast<std::uint64_t>(k), ratio);
            interpolateRows(table, tap, coef[k]);
            x[k] = frames + static_cast<std::size_t>(tap.first - historyStart) * C;
        }
    }
};

// Any channel count: K × C scalar sums side by side.
template <int C, int K>
inline void renderGeneric(const Block<C, K>& b, float* out)
{
    float acc[K][C] = {};
    for (int j = 0; j < kTaps; ++j)
    {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k)
        {
            const float cj = b.coef[k][j];
            const float* xj = b.x[k] + static_cast<std::size_t>(j) * C;
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c)
                acc[k][c] += cj * xj[c];
        }
    }
    for (int k = 0; k < K; ++k)
        for (int c = 0; c < C; ++c)
            out[k * C + c] = acc[k][c];
}

#if defined(__SSE2__)

inline __m128 loadTwoPairs(const float* lo, const float* hi)
{
    return _mm_castpd_ps(
        _mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double*>(lo)), reinterpret_cast<const double*>(hi)));
}

// Two channels: each register holds two frames (l0 r0 l1 r1), which is also their output order.
template <int K>
inline void renderStereo(const Block<2, K>& b, float* out)
{
    static_assert(K % 2 == 0, "frames go in pairs");
    constexpr int V = K / 2;
    // (a a b b) for the frame pair of each register, tap by tap.
    alignas(16) float dup[V][kTaps][4];
    for (int v = 0; v < V; ++v)
    {
#pragma GCC unroll 16
        for (int j = 0; j < kTaps; j += 4)
        {
            const __m128 a = _mm_load_ps(b.coef[2 * v] + j);
            const __m128 c = _mm_load_ps(b.coef[2 * v + 1] + j);
            const __m128 lo = _mm_unpacklo_ps(a, c);
            const __m128 hi = _mm_unpackhi_ps(a, c);
            _mm_store_ps(dup[v][j], _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 1, 0, 0)));
            _mm_store_ps(dup[v][j + 1], _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(3, 3, 2, 2)));
            _mm_store_ps(dup[v][j + 2], _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 1, 0, 0)));
            _mm_store_ps(dup[v][j + 3], _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(3, 3, 2, 2)));
        }
    }
    __m128 acc[V];
    for (int v = 0; v < V; ++v)
        acc[v] = _mm_setzero_ps();
    for (int j = 0; j < kTaps; ++j)
    {
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v)
        {
            const __m128 x = loadTwoPairs(b.x[2 * v] + 2 * j, b.x[2 * v + 1] + 2 * j);
            acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(_mm_load_ps(dup[v][j]), x));
        }
    }
    for (int v = 0; v < V; ++v)
        _mm_storeu_ps(out + 4 * v, acc[v]);
}

// Six channels: a pair of frames fills three registers (f0 c0-3 | f0 c4-5, f1 c0-1 | f1 c2-5).
template <int K>
inline void renderSix(const Block<6, K>& b, float* out)
{
    static_assert(K % 2 == 0, "frames go in pairs");
    constexpr int P = K / 2;
    __m128 acc[P][3];
    for (int p = 0; p < P; ++p)
        acc[p][0] = acc[p][1] = acc[p][2] = _mm_setzero_ps();
    for (int j = 0; j < kTaps; ++j)
    {
#pragma GCC unroll 16
        for (int p = 0; p < P; ++p)
        {
            const __m128 ca = _mm_set1_ps(b.coef[2 * p][j]);
            const __m128 cb = _mm_set1_ps(b.coef[2 * p + 1][j]);
            const float* x0 = b.x[2 * p] + 6 * j;
            const float* x1 = b.x[2 * p + 1] + 6 * j;
            acc[p][0] = _mm_add_ps(acc[p][0], _mm_mul_ps(ca, _mm_loadu_ps(x0)));
            acc[p][1] = _mm_add_ps(acc[p][1], _mm_mul_ps(_mm_movelh_ps(ca, cb), loadTwoPairs(x0 + 4, x1)));
            acc[p][2] = _mm_add_ps(acc[p][2], _mm_mul_ps(cb, _mm_loadu_ps(x1 + 2)));
        }
    }
    for (int p = 0; p < P; ++p)
        for (int r = 0; r < 3; ++r)
            _mm_storeu_ps(out + 12 * p + 4 * r, acc[p][r]);
}

// Multiples of four channels: each frame fills C/4 registers.
template <int C, int K>
inline void renderQuads(const Block<C, K>& b, float* out)
{
    static_assert(C % 4 == 0, "whole registers per frame");
    constexpr int Q = C / 4;
    __m128 acc[K][Q];
    for (int k = 0; k < K; ++k)
        for (int q = 0; q < Q; ++q)
            acc[k][q] = _mm_setzero_ps();
    for (int j = 0; j < kTaps; ++j)
    {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k)
        {
            const __m128 c = _mm_set1_ps(b.coef[k][j]);
            const float* x = b.x[k] + C * j;
#pragma GCC unroll 16
            for (int q = 0; q < Q; ++q)
                acc[k][q] = _mm_add_ps(acc[k][q], _mm_mul_ps(c, _mm_loadu_ps(x + 4 * q)));
        }
    }
    for (int k = 0; k < K; ++k)
        for (int q = 0; q < Q; ++q)
            _mm_storeu_ps(out + C * k + 4 * q, acc[k][q]);
}

#endif

// Frames rendered together: enough independent sums to hide the latency of each chain of additions,
// few enough that they stay in registers.
template <int C>
constexpr int framesPerBlock()
{
    return C <= 2 ? 8 : (C <= 8 ? 4 : 2);
}

template <int C, int K>
inline void renderBlock(const float* table, const float* frames, std::int64_t historyStart,
                        std::uint64_t firstFrame, double ratio, float* out)
{
    const Block<C, K> block(table, frames, historyStart, firstFrame, ratio);
#if defined(__SSE2__)
    if constexpr (C == 2 && K % 2 == 0)
        renderStereo<K>(block, out);
    else if constexpr (C == 6 && K % 2 == 0)
        renderSix<K>(block, out);
    else if constexpr (C % 4 == 0)
        renderQuads<C, K>(block, out);
    else
        renderGeneric<C, K>(block, out);
#else
    renderGeneric<C, K>(block, out);
#endif
}

} // namespace brovanelle::sinc
