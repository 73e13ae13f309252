/*
 * Decides which kernel set the audio code may run: the portable one is accepted unconditionally,
 * SSE2 depends on how this file was built, and AVX2 depends on the processor at run time.
 */
#include "engine/audio/Simd.h"

namespace brovanelle
{

bool simdSupported(Simd simd)
{
    switch (simd)
    {
        case Simd::portable:
            return true;
        case Simd::sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case Simd::avx2:
            // The AVX2 kernels are built on x86 only (see engine/CMakeLists.txt).
#if defined(__x86_64__) || defined(__i386__)
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

Simd bestSimd()
{
    // A static local, so the processor is queried during the first call alone.
    static const Simd best = simdSupported(Simd::avx2)   ? Simd::avx2
                             : simdSupported(Simd::sse2) ? Simd::sse2
                                                         : Simd::portable;
    return best;
}

Simd simdOrBest(Simd simd)
{
    // An AVX2 request on an SSE2-only machine therefore yields sse2, not an error.
    return simdSupported(simd) ? simd : bestSimd();
}

const char* simdName(Simd simd)
{
    switch (simd)
    {
        case Simd::portable:
            return "portable";
        case Simd::sse2:
            return "sse2";
        case Simd::avx2:
            return "avx2";
    }
    return "unknown";
}

} // namespace brovanelle
