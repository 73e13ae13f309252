// SincResampler's AVX2 kernels. This file alone is built for AVX2 (never with FMA); SincResampler picks
// its kernels only on a processor that has AVX2.

#include "engine/audio/SincResamplerKernels.h"

#if defined(__AVX2__)
#include "engine/audio/Avx2Shuffles.h"
#endif

namespace brovanelle::sinc
{

#if defined(__AVX2__)

namespace
{

// C[j] = R0[j] + t × (R1[j] − R0[j]) for the 64 taps of one frame.
inline void interpolateAvx2(const float* row, float t, float* coef)
{
    const __m256 weight = _mm256_set1_ps(t);
#pragma GCC unroll 8
    for (int j = 0; j < kTaps; j += 8)
    {
        const __m256 r0 = _mm256_loadu_ps(row + j);
        const __m256 difference = _mm256_loadu_ps(row + kTaps + j);
        _mm256_store_ps(coef + j, _mm256_add_ps(r0, _mm256_mul_ps(weight, difference)));
    }
}

inline const float* rowOf(const Job& job, const Tap& tap)
{
    return job.rows + static_cast<std::size_t>(tap.phase) * kRowStride;
}

// Two channels. Four consecutive output frames share one register, left channels in the low half and
// right channels in the high half: (l0 l1 l2 l3 r0 r1 r2 r3). Their windows start at most three frames
// apart, so each tap's samples of all four come from one load of four input frames, spread into place
// by one permutation that stays the same for all 64 taps. Eight taps at a time, the four frames'
// coefficients are interpolated and transposed in registers.
struct StereoGroup
{
    __m256 weight[4];     // each frame's weight towards the next row, in every lane
    __m256i spread;       // lane of the four-frame load that each lane takes
    const float* rows[4]; // each frame's table row
    const float* x;       // the first frame's window
};

// Above this a frame number might not convert to double exactly when added to in double.
constexpr std::uint64_t kExactFrames = std::uint64_t(1) << 52;

// False when the four windows lie too far apart for one load, or the load of the last tap would reach
// past the newest frame. The four taps are found side by side, with the operations of tapOf.
inline bool prepareStereoGroup(const Job& job, std::uint64_t n, StereoGroup& g)
{
    if (n >= kExactFrames)
        return false;
    const __m256d frame =
        _mm256_add_pd(_mm256_set1_pd(static_cast<double>(n)), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
    const __m256d position =
        _mm256_add_pd(_mm256_mul_pd(frame, _mm256_set1_pd(job.ratio)), _mm256_set1_pd(kLeadIn));
    // Positions are never below 31, where truncation is the floor.
    const __m256d base = _mm256_round_pd(position, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d scaled = _mm256_mul_pd(_mm256_sub_pd(position, base), _mm256_set1_pd(kPhases));
    const __m256d phase = _mm256_min_pd(_mm256_round_pd(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
                                        _mm256_set1_pd(kPhases - 1));
    alignas(16) float t[4];
    _mm_store_ps(t, _mm256_cvtpd_ps(_mm256_sub_pd(scaled, phase)));
    alignas(16) int phases[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(phases), _mm256_cvttpd_epi32(phase));

    const double base0 = _mm256_cvtsd_f64(base);
    const __m128i offset = _mm256_cvttpd_epi32(_mm256_sub_pd(base, _mm256_set1_pd(base0)));
    const std::int64_t first = static_cast<std::int64_t>(base0) - kLeadIn;
    if (_mm_extract_epi32(offset, 3) > 3 || first + kTaps + 3 > job.end)
        return false;
    const __m128i left = _mm_add_epi32(offset, offset);
    g.spread = _mm256_set_m128i(_mm_add_epi32(left, _mm_set1_epi32(1)), left);
    g.x = job.frames + static_cast<std::size_t>(first - job.historyStart) * 2;
    for (int k = 0; k < 4; ++k)
    {
        g.rows[k] = job.rows + static_cast<std::size_t>(phases[k]) * kRowStride;
        g.weight[k] = _mm256_broadcast_ss(&t[k]);
    }
    return true;
}

// G groups of four frames; false (and nothing written) when a group cannot take the fast way. Eight
// taps at a time, each group's coefficients are interpolated and transposed in registers.
template <int G>
inline bool renderStereoGroups(const Job& job, std::uint64_t n, float* out)
{
    StereoGroup groups[G];
    for (int g = 0; g < G; ++g)
        if (!prepareStereoGroup(job, n + 4 * static_cast<std::uint64_t>(g), groups[g]))
            return false;
    __m256 acc[G];
    for (int g = 0; g < G; ++g)
        acc[g] = _mm256_setzero_ps();
    for (int j = 0; j < kTaps; j += 8)
    {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g)
        {
            const StereoGroup& group = groups[g];
            __m256 v[4];
            for (int k = 0; k < 4; ++k)
                v[k] =
                    _mm256_add_ps(_mm256_loadu_ps(group.rows[k] + j),
                                  _mm256_mul_ps(group.weight[k], _mm256_loadu_ps(group.rows[k] + kTaps + j)));
            // t[i] holds the four frames' tap j+i below and j+4+i above.
            __m256 t[4];
            transposeHalves(v, t);
            const float* x = group.x + 2 * j;
            __m256 sum = acc[g];
            for (int i = 0; i < 4; ++i)
            {
                const __m256 samples = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + 2 * i), group.spread);
                sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_permute2f128_ps(t[i], t[i], 0x00), samples));
            }
            for (int i = 0; i < 4; ++i)
            {
                const __m256 samples = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + 8 + 2 * i), group.spread);
                sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_permute2f128_ps(t[i], t[i], 0x11), samples));
            }
            acc[g] = sum;
        }
    }
    // (l0 l1 l2 l3 r0 r1 r2 r3) back to interleaved frames.
    const __m256i interleave = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int g = 0; g < G; ++g)
        _mm256_storeu_ps(out + 8 * g, _mm256_permutevar8x32_ps(acc[g], interleave));
    return true;
}

inline void renderStereoAvx2(const Job& job)
{
    constexpr int kBlockGroups = 4;
    std::size_t i = 0;
    while (i + 4 * kBlockGroups <= job.count &&
           renderStereoGroups<kBlockGroups>(job, job.firstOutput + i, job.out + 2 * i))
        i += 4 * kBlockGroups;
    while (i + 4 <= job.count && renderStereoGroups<1>(job, job.firstOutput + i, job.out + 2 * i))
        i += 4;
    renderSse2From<2>(job, i);
}

// Multiples of four channels. Two consecutive frames fill C/4 registers in their output order; a
// register whose halves belong to different frames multiplies by both frames' coefficients.
template <int C, int P>
inline void renderPairs(const Job& job, std::uint64_t n, float* out)
{
    static_assert(C % 4 == 0, "whole halves per frame");
    constexpr int R = C / 4; // registers per pair: 2C floats, 8 each
    alignas(32) float coef[2 * P][kTaps];
    const float* x[2 * P];
    for (int k = 0; k < 2 * P; ++k)
    {
        const Tap tap = tapOf(n + static_cast<std::uint64_t>(k), job.ratio);
        interpolateAvx2(rowOf(job, tap), tap.t, coef[k]);
        x[k] = windowOf(job, tap, C);
    }
    __m256 acc[P][R];
    for (int p = 0; p < P; ++p)
        for (int r = 0; r < R; ++r)
            acc[p][r] = _mm256_setzero_ps();
    for (int j = 0; j < kTaps; ++j)
    {
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p)
        {
            const float* a = x[2 * p] + C * j;
            const float* b = x[2 * p + 1] + C * j;
            const __m256 ca = _mm256_broadcast_ss(&coef[2 * p][j]);
            const __m256 cb = _mm256_broadcast_ss(&coef[2 * p + 1][j]);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r)
            {
                // Floats 8r to 8r+7 of the pair: frame a holds 0 to C-1, frame b C to 2C-1.
                const int lo = 8 * r;
                const int hi = lo + 4;
                __m256 samples;
                __m256 weights;
                if (hi < C)
                {
                    samples = _mm256_loadu_ps(a + lo);
                    weights = ca;
                }
                else if (lo >= C)
                {
                    samples = _mm256_loadu_ps(b + lo - C);
                    weights = cb;
                }
                else
                {
                    samples = _mm256_loadu2_m128(b + (hi - C), a + lo);
                    weights = _mm256_blend_ps(ca, cb, 0xF0);
                }
                acc[p][r] = _mm256_add_ps(acc[p][r], _mm256_mul_ps(weights, samples));
            }
        }
    }
    for (int p = 0; p < P; ++p)
        for (int r = 0; r < R; ++r)
            _mm256_storeu_ps(out + 2 * C * p + 8 * r, acc[p][r]);
}

// Pairs per block: enough independent sums to hide the latency of each chain of additions, few enough
// that they stay in registers.
template <int C>
constexpr int pairsPerBlock()
{
    return C == 4 ? 4 : (C == 8 ? 3 : 2);
}

template <int C>
inline void renderPairsAvx2(const Job& job)
{
    constexpr int K = 2 * pairsPerBlock<C>();
    std::size_t i = 0;
    for (; i + K <= job.count; i += K)
        renderPairs<C, pairsPerBlock<C>()>(job, job.firstOutput + i, job.out + i * C);
    renderSse2From<C>(job, i);
}

template <int C>
struct Avx2
{
    static void render(const Job& job)
    {
        if constexpr (C == 2)
            renderStereoAvx2(job);
        else if constexpr (C % 4 == 0)
            renderPairsAvx2<C>(job);
        else
            renderSse2From<C>(job, 0);
    }
};

} // namespace

RenderFn avx2Renderer(int channels)
{
    return rendererFor<Avx2>(channels);
}

#else

RenderFn avx2Renderer(int)
{
    return nullptr;
}

#endif

} // namespace brovanelle::sinc
