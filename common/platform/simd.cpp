/*
 * Asks the processor which vector instructions it supports and picks the widest path whose whole
 * set is there, with scalar as the path that is available on every build.
 */
#include "platform/simd.h"

#include <initializer_list>

bool SimdPathAvailable(SimdPath path)
{
    switch (path) {
    case SimdPath::kScalar:
        return true;
#if defined(__x86_64__) || defined(__i386__)
    case SimdPath::kAvx2:
        __builtin_cpu_init();  // may run from a static constructor, before the runtime's own
        return __builtin_cpu_supports("avx2");
    case SimdPath::kAvx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512vbmi");
#endif
    // In builds for processors other than x86 both vector paths end here, so BestSimdPath gives
    // kScalar.
    default:
        return false;
    }
}

SimdPath BestSimdPath()
{
    // Widest first, as the first match wins: a processor with AVX2 and AVX-512F but no VBMI gets
    // kAvx2.
    for (SimdPath path : {SimdPath::kAvx512, SimdPath::kAvx2})
        if (SimdPathAvailable(path))
            return path;
    return SimdPath::kScalar;
}

const char* SimdPathName(SimdPath path)
{
    switch (path) {
    case SimdPath::kAvx2:
        return "avx2";
    case SimdPath::kAvx512:
        return "avx512";
    default:
        return "scalar";
    }
}
