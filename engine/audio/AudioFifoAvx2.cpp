// The FIFO write's AVX2 kernels. This file alone is built for AVX2; the FIFO takes them only on a
// processor that has AVX2.

#include "engine/audio/AudioFifoKernels.h"

#if defined(__AVX2__)
#include "engine/audio/Avx2Shuffles.h"
#endif

namespace brovanelle::fifo
{

#if defined(__AVX2__)

namespace
{

// Eight frames of each channel in a register: the finite test and the peak side by side, then a
// transpose into the frames' slots.
template <int W, bool Store, bool Meter>
struct Avx2Group
{
    static void copy(const float* const* in, int c0, std::uint64_t count, float* out, float* peaks) noexcept
    {
        constexpr int M = Meter ? (W < 2 ? W : 2) : 0; // metered channels
        const float* src[W];
        for (int c = 0; c < W; ++c)
            src[c] = in[c0 + c];
        const __m256 signBit = _mm256_set1_ps(-0.0f);
        const __m256 infinity = _mm256_set1_ps(__builtin_inff());
        __m256 peak[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        std::uint64_t i = 0;
        for (; i + 8 <= count; i += 8)
        {
            __m256 x[W];
            for (int c = 0; c < W; ++c)
            {
                const __m256 v = _mm256_loadu_ps(src[c] + i);
                const __m256 magnitude = _mm256_andnot_ps(signBit, v);
                // VMAXPS gives its second operand when either is NaN: a NaN keeps the peak.
                if (c < M)
                    peak[c] = _mm256_max_ps(magnitude, peak[c]);
                // Finite exactly when the magnitude is below infinity (false for NaN).
                x[c] = _mm256_and_ps(v, _mm256_cmp_ps(magnitude, infinity, _CMP_LT_OQ));
            }
            if constexpr (Store)
                store(x, out + i * kSlots + c0);
        }
        for (int c = 0; c < M; ++c)
        {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, peak[c]);
            for (const float lane : lanes)
                peaks[c] = lane > peaks[c] ? lane : peaks[c];
        }
        copySamples<W, Store, Meter>(in, c0, i, count, out, peaks);
    }

    // x[c] holds channel c of eight frames; frame k's slots start at frame + k × kSlots.
    static void store(__m256* x, float* frame) noexcept
    {
        if constexpr (W == 8)
        {
            __m256 rows[8];
            transpose8(x, rows);
            for (int k = 0; k < 8; ++k)
                _mm256_storeu_ps(frame + k * kSlots, rows[k]);
        }
        else if constexpr (W == 4)
        {
            // u[k] holds frame k below and frame k+4 above.
            __m256 u[4];
            transposeHalves(x, u);
            for (int k = 0; k < 4; ++k)
            {
                _mm_storeu_ps(frame + k * kSlots, _mm256_castps256_ps128(u[k]));
                _mm_storeu_ps(frame + (k + 4) * kSlots, _mm256_extractf128_ps(u[k], 1));
            }
        }
        else if constexpr (W == 2)
        {
            // (a0 b0 a1 b1 | a4 b4 a5 b5) and (a2 b2 a3 b3 | a6 b6 a7 b7).
            const __m256 lo = _mm256_unpacklo_ps(x[0], x[1]);
            const __m256 hi = _mm256_unpackhi_ps(x[0], x[1]);
            const __m128 pairs[4] = {_mm256_castps256_ps128(lo), _mm256_castps256_ps128(hi),
                                     _mm256_extractf128_ps(lo, 1), _mm256_extractf128_ps(hi, 1)};
            for (int p = 0; p < 4; ++p)
            {
                _mm_storel_pi(reinterpret_cast<__m64*>(frame + 2 * p * kSlots), pairs[p]);
                _mm_storeh_pi(reinterpret_cast<__m64*>(frame + (2 * p + 1) * kSlots), pairs[p]);
            }
        }
        else
        {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, x[0]);
            for (int k = 0; k < 8; ++k)
                frame[k * kSlots] = lanes[k];
        }
    }
};

// Four frames of twelve channels, 48 floats in a row, as six whole registers: r[k] holds frame k's
// channels 0 to 7, and u[k] channels 8 to 11 of frame k in one half. Low picks u's half and the next
// frame's first four channels, High the frame's last four and u's half.
template <int Low, int High>
inline void storeFourFrames(const __m256* r, const __m256* u, float* to) noexcept
{
    _mm256_storeu_ps(to, r[0]);
    _mm256_storeu_ps(to + 8, _mm256_permute2f128_ps(u[0], r[1], Low));
    _mm256_storeu_ps(to + 16, _mm256_permute2f128_ps(r[1], u[1], High));
    _mm256_storeu_ps(to + 24, r[2]);
    _mm256_storeu_ps(to + 32, _mm256_permute2f128_ps(u[2], r[3], Low));
    _mm256_storeu_ps(to + 40, _mm256_permute2f128_ps(r[3], u[3], High));
}

// Twelve channels, eight frames at a time: the eight frames fill 96 floats in a row, stored as twelve
// whole registers.
inline void copyTwelve(const float* const* channels, std::uint64_t from, std::uint64_t count, float* out,
                       float* peaks) noexcept
{
    const float* src[12];
    for (int c = 0; c < 12; ++c)
        src[c] = channels[c] + from;
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 infinity = _mm256_set1_ps(__builtin_inff());
    __m256 peak[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    std::uint64_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        __m256 x[12];
        for (int c = 0; c < 12; ++c)
        {
            const __m256 v = _mm256_loadu_ps(src[c] + i);
            const __m256 magnitude = _mm256_andnot_ps(signBit, v);
            if (c < 2)
                peak[c] = _mm256_max_ps(magnitude, peak[c]);
            x[c] = _mm256_and_ps(v, _mm256_cmp_ps(magnitude, infinity, _CMP_LT_OQ));
        }
        // r[k]: frame k's channels 0 to 7; u[k]: channels 8 to 11 of frame k below and of frame k+4 above.
        __m256 r[8];
        __m256 u[4];
        transpose8(x, r);
        transposeHalves(x + 8, u);
        float* block = out + i * kSlots;
        storeFourFrames<0x20, 0x21>(r, u, block);
        storeFourFrames<0x21, 0x31>(r + 4, u, block + 48);
    }
    for (int c = 0; c < 2; ++c)
    {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, peak[c]);
        for (const float lane : lanes)
            peaks[c] = lane > peaks[c] ? lane : peaks[c];
    }
    copySamples<12, true, true>(src, 0, i, count, out, peaks);
}

template <int C, bool Store>
struct Avx2Frames
{
    static void copy(const float* const* channels, std::uint64_t from, std::uint64_t count, float* out,
                     float* peaks) noexcept
    {
        if constexpr (C == 12 && Store)
            copyTwelve(channels, from, count, out, peaks);
        else
            copyGroups<Avx2Group, 8, C, Store>(channels, from, count, out, peaks);
    }
};

} // namespace

const Kernels* avx2Kernels()
{
    return kernelsOf<Avx2Frames>();
}

#else

const Kernels* avx2Kernels()
{
    return nullptr;
}

#endif

} // namespace brovanelle::fifo
