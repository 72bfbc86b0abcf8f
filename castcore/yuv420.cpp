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

// One row: luma for every pixel, and when u is set the chroma of the even columns (the top-left
// pixels of their 2 x 2 blocks), from the luma bytes just stored.
using RowProc = void (*)(const uint8_t* bgr, uint8_t* y, uint8_t* u, uint8_t* v, int w);

void RowScalar(const uint8_t* bgr, uint8_t* y, uint8_t* u, uint8_t* v, int w)
{
    for (int j = 0; j < w; ++j)
        y[j] = LumaOf(bgr[3 * j], bgr[3 * j + 1], bgr[3 * j + 2]);
    if (!u)
        return;
    const ChromaTables& chroma = Chroma();
    for (int j = 0; j < w; j += 2) {
        u[j / 2] = chroma.u[bgr[3 * j] - y[j] + 255];
        v[j / 2] = chroma.v[bgr[3 * j + 2] - y[j] + 255];
    }
}

#ifdef CASTCORE_X86
// Eight pixels a turn, in the same double operations as the formula (IEEE multiplies and adds in
// the same order, then truncation), four lanes at a time: bit-exact by construction.
__attribute__((target("avx2"))) void RowAvx2(const uint8_t* bgr, uint8_t* y, uint8_t* u, uint8_t* v, int w)
{
    const __m128i pickBLo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickBHi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickGLo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickGHi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickRLo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickRHi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i pickEven = _mm_setr_epi8(0, 2, 4, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256d cr = _mm256_set1_pd(kYr), cg = _mm256_set1_pd(kYg), cb = _mm256_set1_pd(kYb);
    const __m256d cu = _mm256_set1_pd(kU), cv = _mm256_set1_pd(kV), c128 = _mm256_set1_pd(128.0);
    const __m128i zero = _mm_setzero_si128();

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
        __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(i0, i1), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + j), bytes);
        if (!u)
            continue;

        // Pixels 0, 2, 4, 6: their luma as stored, and (B - Y), (R - Y) exactly as integers.
        __m128i yEven = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(i0), _mm_castsi128_ps(i1), _MM_SHUFFLE(2, 0, 2, 0)));
        __m128i bEven = _mm_cvtepu8_epi32(_mm_shuffle_epi8(b8, pickEven));
        __m128i rEven = _mm_cvtepu8_epi32(_mm_shuffle_epi8(r8, pickEven));
        __m256d du = _mm256_cvtepi32_pd(_mm_sub_epi32(bEven, yEven));
        __m256d dv = _mm256_cvtepi32_pd(_mm_sub_epi32(rEven, yEven));
        __m128i iu = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(du, cu), c128));
        __m128i iv = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(dv, cv), c128));
        __m128i uv = _mm_packus_epi16(_mm_packs_epi32(iu, iv), zero);  // u0..u3 v0..v3
        int32_t u4 = _mm_cvtsi128_si32(uv), v4 = _mm_extract_epi32(uv, 1);
        std::memcpy(u + j / 2, &u4, 4);
        std::memcpy(v + j / 2, &v4, 4);
    }
    if (j < w)
        RowScalar(bgr + 3 * j, y + j, u ? u + j / 2 : nullptr, v ? v + j / 2 : nullptr, w - j);
}
#endif

RowProc BestRow()
{
#ifdef CASTCORE_X86
    __builtin_cpu_init();  // may run from a static constructor, before the runtime's own
    if (__builtin_cpu_supports("avx2"))
        return RowAvx2;
#endif
    return RowScalar;
}

std::atomic<RowProc> rowProc{BestRow()};

}  // namespace

void BgrToLumaRowScalar(const uint8_t* bgr, uint8_t* y, int w)
{
    RowScalar(bgr, y, nullptr, nullptr, w);
}

const char* Yuv420PathName()
{
    return rowProc.load() == RowScalar ? "scalar" : "avx2";
}

void UseFastYuv420(bool fast)
{
    rowProc.store(fast ? BestRow() : RowScalar);
}

void BgrToYuv420(const uint8_t* frame, int w, int h, bool flip, const Yuv420Planes& out)
{
    if (w <= 0 || h <= 0)
        return;
    const ChromaTables& chroma = Chroma();
    RowProc row = rowProc.load(std::memory_order_relaxed);
    const size_t rowBytes = size_t(w) * 3;
    const int chromaWidth = (out.width + 1) / 2;
    const int frameChroma = (w + 1) / 2;

    // The frame is read in the order it lies in memory, whichever way up it is stored: a stream the
    // processor's prefetch follows best.
    for (int k = 0; k < h; ++k) {
        int i = flip ? h - 1 - k : k;  // the upright row this buffer row becomes
        const uint8_t* src = frame + rowBytes * size_t(k);
        uint8_t* yRow = out.y + size_t(i) * out.yStride;
        bool even = (i & 1) == 0;
        uint8_t* uRow = even ? out.u + size_t(i / 2) * out.chromaStride : nullptr;
        uint8_t* vRow = even ? out.v + size_t(i / 2) * out.chromaStride : nullptr;
        row(src, yRow, uRow, vRow, w);
        if (out.width > w)
            std::memset(yRow + w, yRow[w - 1], size_t(out.width - w));
        if (even) {
            for (int c = frameChroma; c < chromaWidth; ++c) {
                uRow[c] = chroma.u[src[3 * (w - 1)] - yRow[w - 1] + 255];
                vRow[c] = chroma.v[src[3 * (w - 1) + 2] - yRow[w - 1] + 255];
            }
        }
    }
    // Rows below the frame repeat its last row.
    const uint8_t* last = frame + rowBytes * size_t(flip ? 0 : h - 1);
    for (int i = h; i < out.height; ++i) {
        uint8_t* yRow = out.y + size_t(i) * out.yStride;
        std::memcpy(yRow, yRow - out.yStride, size_t(out.width));
        if (i & 1)
            continue;
        uint8_t* uRow = out.u + size_t(i / 2) * out.chromaStride;
        uint8_t* vRow = out.v + size_t(i / 2) * out.chromaStride;
        for (int c = 0; c < chromaWidth; ++c) {
            int j = std::min(2 * c, w - 1);
            uRow[c] = chroma.u[last[3 * j] - yRow[j] + 255];
            vRow[c] = chroma.v[last[3 * j + 2] - yRow[j] + 255];
        }
    }
}
