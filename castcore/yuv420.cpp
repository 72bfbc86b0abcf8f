#include "yuv420.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CASTCORE_X86 1
#endif

// This file must be built without floating-point contraction (-ffp-contract=off): a fused
// multiply-add rounds once where the formula rounds twice.

namespace {

constexpr double kYr = 0.299, kYg = 0.587, kYb = 0.114;
constexpr double kU = 0.565, kV = 0.713;

inline uint8_t LumaOf(int b, int g, int r)
{
    double y = kYr * r + kYg * g + kYb * b;
    return static_cast<uint8_t>(static_cast<int>(y));
}

// Chroma depends only on B - Y (or R - Y), an integer from -255 to 255: one table entry each,
// filled by the formula itself.
struct ChromaTables {
    std::array<uint8_t, 511> u;
    std::array<uint8_t, 511> v;
    ChromaTables()
    {
        for (int d = -255; d <= 255; ++d) {
            u[d + 255] = static_cast<uint8_t>(static_cast<int>(static_cast<double>(d) * kU + 128));
            v[d + 255] = static_cast<uint8_t>(static_cast<int>(static_cast<double>(d) * kV + 128));
        }
    }
};

const ChromaTables& Chroma()
{
    static const ChromaTables tables;
    return tables;
}

using LumaRowProc = void (*)(const uint8_t* bgr, uint8_t* y, int w);

#ifdef CASTCORE_X86
// Eight pixels a turn, in the same double operations as the formula (IEEE multiplies and adds in
// the same order, then truncation), four lanes at a time: bit-exact by construction.
__attribute__((target("avx2"))) void LumaRowAvx2(const uint8_t* bgr, uint8_t* y, int w)
{
    const __m128i pickBLo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickBHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickGLo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickGHi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickRLo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickRHi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256d cr = _mm256_set1_pd(kYr), cg = _mm256_set1_pd(kYg), cb = _mm256_set1_pd(kYb);

    int j = 0;
    for (; j + 8 <= w; j += 8) {
        const uint8_t* p = bgr + 3 * j;
        // 24 bytes exactly: 16 + 8, never past the row.
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
        __m128i b8 = _mm_or_si128(_mm_shuffle_epi8(lo, pickBLo), _mm_shuffle_epi8(hi, pickBHi));
        __m128i g8 = _mm_or_si128(_mm_shuffle_epi8(lo, pickGLo), _mm_shuffle_epi8(hi, pickGHi));
        __m128i r8 = _mm_or_si128(_mm_shuffle_epi8(lo, pickRLo), _mm_shuffle_epi8(hi, pickRHi));

        __m256d b0 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(b8));
        __m256d b1 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(b8, 4)));
        __m256d g0 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(g8));
        __m256d g1 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(g8, 4)));
        __m256d r0 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(r8));
        __m256d r1 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(r8, 4)));

        __m256d y0 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r0, cr), _mm256_mul_pd(g0, cg)),
                                   _mm256_mul_pd(b0, cb));
        __m256d y1 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r1, cr), _mm256_mul_pd(g1, cg)),
                                   _mm256_mul_pd(b1, cb));
        __m128i i0 = _mm256_cvttpd_epi32(y0);
        __m128i i1 = _mm256_cvttpd_epi32(y1);
        __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(i0, i1), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + j), bytes);
    }
    for (; j < w; ++j)
        y[j] = LumaOf(bgr[3 * j], bgr[3 * j + 1], bgr[3 * j + 2]);
}
#endif

LumaRowProc BestLumaRow()
{
#ifdef CASTCORE_X86
    __builtin_cpu_init();  // may run from a static constructor, before the runtime's own
    if (__builtin_cpu_supports("avx2"))
        return LumaRowAvx2;
#endif
    return BgrToLumaRowScalar;
}

std::atomic<LumaRowProc> lumaRow{BestLumaRow()};

}  // namespace

void BgrToLumaRowScalar(const uint8_t* bgr, uint8_t* y, int w)
{
    for (int j = 0; j < w; ++j)
        y[j] = LumaOf(bgr[3 * j], bgr[3 * j + 1], bgr[3 * j + 2]);
}

const char* Yuv420PathName()
{
    return lumaRow.load() == BgrToLumaRowScalar ? "scalar" : "avx2";
}

void UseFastYuv420(bool fast)
{
    lumaRow.store(fast ? BestLumaRow() : BgrToLumaRowScalar);
}

void BgrToYuv420(const uint8_t* frame, int w, int h, bool flip, const Yuv420Planes& out)
{
    if (w <= 0 || h <= 0)
        return;
    const ChromaTables& chroma = Chroma();
    const uint8_t* tabU = chroma.u.data() + 255;
    const uint8_t* tabV = chroma.v.data() + 255;
    LumaRowProc luma = lumaRow.load(std::memory_order_relaxed);
    const size_t rowBytes = size_t(w) * 3;
    const int chromaWidth = (out.width + 1) / 2;

    for (int i = 0; i < out.height; ++i) {
        uint8_t* yRow = out.y + size_t(i) * out.yStride;
        int upright = std::min(i, h - 1);
        const uint8_t* src = frame + rowBytes * size_t(flip ? h - 1 - upright : upright);
        if (i < h) {
            luma(src, yRow, w);
            if (out.width > w)
                std::memset(yRow + w, yRow[w - 1], size_t(out.width - w));
        } else {
            std::memcpy(yRow, yRow - out.yStride, size_t(out.width));
        }
        if (i & 1)
            continue;
        uint8_t* uRow = out.u + size_t(i / 2) * out.chromaStride;
        uint8_t* vRow = out.v + size_t(i / 2) * out.chromaStride;
        for (int c = 0; c < chromaWidth; ++c) {
            int j = std::min(2 * c, w - 1);
            int yv = yRow[j];
            uRow[c] = tabU[src[3 * j] - yv];
            vRow[c] = tabV[src[3 * j + 2] - yv];
        }
    }
}
