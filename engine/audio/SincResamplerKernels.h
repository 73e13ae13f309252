#pragma once

// Inner loops of SincResampler, included by SincResampler.cpp and SincResamplerAvx2.cpp alone (both built
// without contraction of multiply-adds). Every kernel computes the same float operations in the same
// order for each channel's sum; the vector kernels only put independent sums (channels of a frame,
// neighbouring output frames) side by side in one register, so they give the portable kernel's results
// bit for bit.
//
// The helpers below have internal linkage: each file compiles its own copy for its own instruction set,
// and no copy built for AVX2 can stand in for another at link time. For the same reason they use nothing
// from the standard library that a file could instantiate out of line.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brovanelle::sinc
{

constexpr int kTaps = 64;
constexpr int kPhases = 256;
constexpr int kLeadIn = 31;
// Floats per phase in the interpolation table: the row's 64 coefficients, then their differences to
// the next row, each rounded to float as the interpolation computes it.
constexpr int kRowStride = 2 * kTaps;

// One call's worth of output frames to render.
struct Job
{
    const float* rows;         // interpolation table, kPhases rows of kRowStride floats
    const float* frames;       // the history, interleaved
    std::int64_t historyStart; // absolute index of frames[0]
    std::int64_t end;          // absolute index one past the newest frame
    std::uint64_t firstOutput; // number of the first output frame
    double ratio;
    float* out; // count interleaved output frames
    std::size_t count;
};

using RenderFn = void (*)(const Job&);

// The kernels for `channels` (1 to 16) that each file provides; null when the file was built without
// the instruction set.
RenderFn portableRenderer(int channels);
RenderFn sse2Renderer(int channels);
RenderFn avx2Renderer(int channels);

namespace
{

// Where output frame n reads: the first input frame of its window (absolute index), and the table row
// with the interpolation weight towards the next one.
struct Tap
{
    std::int64_t first;
    int phase;
    float t;
};

// floor(n × ratio + 31). The position is never below 31, where truncation is the floor.
inline std::int64_t baseOf(std::uint64_t n, double ratio)
{
    return static_cast<std::int64_t>(static_cast<double>(n) * ratio + kLeadIn);
}

inline Tap tapOf(std::uint64_t n, double ratio)
{
    const double position = static_cast<double>(n) * ratio + kLeadIn;
    const std::int64_t base = static_cast<std::int64_t>(position);
    const double scaled = (position - static_cast<double>(base)) * kPhases;
    const int truncated = static_cast<int>(scaled);
    const int phase = truncated < kPhases - 1 ? truncated : kPhases - 1;
    return {base - kLeadIn, phase, static_cast<float>(scaled - phase)};
}

inline const float* windowOf(const Job& job, const Tap& tap, int channels)
{
    return job.frames +
           static_cast<std::size_t>(tap.first - job.historyStart) * static_cast<std::size_t>(channels);
}

// C[j] = R0[j] + t × (R1[j] − R0[j]), in float, with R1 − R0 taken from the table.
inline void interpolatePortable(const float* row, float t, float* coef)
{
    const float* difference = row + kTaps;
    for (int j = 0; j < kTaps; ++j)
        coef[j] = row[j] + t * difference[j];
}

#if defined(__SSE2__)
inline void interpolateSse2(const float* row, float t, float* coef)
{
    const __m128 weight = _mm_set1_ps(t);
#pragma GCC unroll 16
    for (int j = 0; j < kTaps; j += 4)
    {
        const __m128 r0 = _mm_loadu_ps(row + j);
        const __m128 difference = _mm_loadu_ps(row + kTaps + j);
        _mm_storeu_ps(coef + j, _mm_add_ps(r0, _mm_mul_ps(weight, difference)));
    }
}
#endif

// Coefficients and window starts of K consecutive output frames.
template <int C, int K>
struct Block
{
    alignas(32) float coef[K][kTaps];
    const float* x[K];

    Block(const Job& job, std::uint64_t firstFrame)
    {
        for (int k = 0; k < K; ++k)
        {
            const Tap tap = tapOf(firstFrame + static_cast<std::uint64_t>(k), job.ratio);
            const float* row = job.rows + static_cast<std::size_t>(tap.phase) * kRowStride;
#if defined(__SSE2__)
            interpolateSse2(row, tap.t, coef[k]);
#else
            interpolatePortable(row, tap.t, coef[k]);
#endif
            x[k] = windowOf(job, tap, C);
        }
    }
};

// Any channel count, no vector instructions asked for: one frame at a time, one sum per channel.
template <int C>
inline void renderPortableFrame(const Job& job, std::uint64_t n, float* out)
{
    const Tap tap = tapOf(n, job.ratio);
    float coef[kTaps];
    interpolatePortable(job.rows + static_cast<std::size_t>(tap.phase) * kRowStride, tap.t, coef);
    const float* x = windowOf(job, tap, C);
    float acc[C] = {};
    for (int j = 0; j < kTaps; ++j)
        for (int c = 0; c < C; ++c)
            acc[c] += coef[j] * x[static_cast<std::size_t>(j) * C + c];
    for (int c = 0; c < C; ++c)
        out[c] = acc[c];
}

template <int C>
inline void renderPortable(const Job& job)
{
    for (std::size_t i = 0; i < job.count; ++i)
        renderPortableFrame<C>(job, job.firstOutput + i, job.out + i * C);
}

// K × C scalar sums side by side.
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

// Frames rendered together: enough independent sums to hide the latency of each chain of additions,
// few enough that they stay in registers.
template <int C>
constexpr int sse2FramesPerBlock()
{
    return C <= 2 ? 8 : (C <= 8 ? 4 : 2);
}

template <int C, int K>
inline void renderSse2Block(const Job& job, std::uint64_t firstFrame, float* out)
{
    const Block<C, K> block(job, firstFrame);
    if constexpr (C == 2 && K % 2 == 0)
        renderStereo<K>(block, out);
    else if constexpr (C == 6 && K % 2 == 0)
        renderSix<K>(block, out);
    else if constexpr (C % 4 == 0)
        renderQuads<C, K>(block, out);
    else
        renderGeneric<C, K>(block, out);
}

// Frames [from, job.count) of the job, in blocks of the SSE2 kernels.
template <int C>
inline void renderSse2From(const Job& job, std::size_t from)
{
    constexpr int K = sse2FramesPerBlock<C>();
    std::size_t i = from;
    for (; i + K <= job.count; i += K)
        renderSse2Block<C, K>(job, job.firstOutput + i, job.out + i * C);
    for (; i < job.count; ++i)
        renderSse2Block<C, 1>(job, job.firstOutput + i, job.out + i * C);
}

#endif

// The table of one file's kernels, by channel count.
template <template <int> class Kernel>
inline RenderFn rendererFor(int channels)
{
    static constexpr RenderFn table[16] = {
        &Kernel<1>::render,  &Kernel<2>::render,  &Kernel<3>::render,  &Kernel<4>::render,
        &Kernel<5>::render,  &Kernel<6>::render,  &Kernel<7>::render,  &Kernel<8>::render,
        &Kernel<9>::render,  &Kernel<10>::render, &Kernel<11>::render, &Kernel<12>::render,
        &Kernel<13>::render, &Kernel<14>::render, &Kernel<15>::render, &Kernel<16>::render,
    };
    return channels >= 1 && channels <= 16 ? table[channels - 1] : nullptr;
}

} // namespace

} // namespace brovanelle::sinc
