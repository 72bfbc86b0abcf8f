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
// The formula in integers: with S = 299 R + 587 G + 114 B, the formula's luma is S / 1000 up to a
// rounding error far below 1/1000, so truncation gives floor(S / 1000) whenever S is not a multiple
// of 1000. When it is, the double sum may fall just short of the integer and truncate to one less.
// For each (R, G) at most one blue makes S a multiple of 1000 (114 B covers 256 distinct residues),
// so one table entry per (R, G) names the blue, if any, whose colour falls short.
struct LumaShortfalls {
    // + 1: the vector gathers read 32 bits at each 16-bit entry.
    std::array<int16_t, 65536 + 1> blue;
    LumaShortfalls()
    {
        std::array<int16_t, 1000> blueOfResidue;
        blueOfResidue.fill(-1);
        for (int b = 0; b < 256; ++b)
            blueOfResidue[114 * b % 1000] = int16_t(b);
        blue.fill(-1);
        for (int r = 0; r < 256; ++r)
            for (int g = 0; g < 256; ++g) {
                int rg = 299 * r + 587 * g;
                int b = blueOfResidue[(1000 - rg % 1000) % 1000];
                if (b >= 0 && LumaOf(b, g, r) < (rg + 114 * b) / 1000)
                    blue[size_t(r) << 8 | size_t(g)] = int16_t(b);
            }
    }
};

const LumaShortfalls& Shortfalls()
{
    static const LumaShortfalls table;
    return table;
}

// Eight pixels a turn in 32-bit lanes. Sums are exact integers; the divisions by 1000 are single
// precision with a half-thousandth added, which lands inside the right integer for every sum (the
// error stays below 1/30000), and blocks with an exact multiple (greys, mostly) look up the shortfall
// table. Chroma works the same way: (B - Y) * 0.565 is a multiple of 1/200 and (R - Y) * 0.713 of
// 1/1000, so apart from a difference of 0 (exact in double too) only B - Y = +-200 meets an
// integer, and those two take the formula's own bytes.
__attribute__((target("avx2"))) void RowAvx2(const uint8_t* bgr, uint8_t* y, uint8_t* u, uint8_t* v, int w)
{
    // Lane 0 holds bytes 0-15 of the 24 (pixels 0-3), lane 1 bytes 8-23 (pixels 4-7 from offset 4).
    const __m256i pickRG = _mm256_setr_epi8(2, -1, 1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1,
                                            6, -1, 5, -1, 9, -1, 8, -1, 12, -1, 11, -1, 15, -1, 14, -1);
    const __m256i pickB = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,
                                           4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 13, -1, -1, -1);
    const __m256i weightRG = _mm256_set1_epi32(587 << 16 | 299);
    const __m256i weightB = _mm256_set1_epi32(114);
    const __m256i thousand = _mm256_set1_epi32(1000);
    const __m256i low16 = _mm256_set1_epi32(0xffff);
    const __m256 perThousand = _mm256_set1_ps(0.001f), halfThousandth = _mm256_set1_ps(0.0005f);
    const __m256 ku = _mm256_set1_ps(0.565f), kv = _mm256_set1_ps(0.713f), k128 = _mm256_set1_ps(128.0f);
    const __m256i plus200 = _mm256_set1_epi32(200), minus200 = _mm256_set1_epi32(-200);
    const ChromaTables& chroma = Chroma();
    const __m256i uPlus200 = _mm256_set1_epi32(chroma.u[200 + 255]);
    const __m256i uMinus200 = _mm256_set1_epi32(chroma.u[-200 + 255]);
    // Bytes of dwords 0 and 4: the luma of pixels 0-3 and 4-7 after packing.
    const __m256i lumaDwords = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    // After packing u0-u7 v0-v7 per lane: the even pixels' u then v, in dwords 0 and 4.
    const __m256i pickEven = _mm256_setr_epi8(0, 2, 4, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              0, 2, 4, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const LumaShortfalls* shortfalls = nullptr;

    int j = 0;
    for (; j + 8 <= w; j += 8) {
        const uint8_t* p = bgr + 3 * j;
        // 24 bytes exactly: never past the row.
        __m256i pixels = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
        __m256i rg = _mm256_shuffle_epi8(pixels, pickRG);  // r | g << 16
        __m256i b = _mm256_shuffle_epi8(pixels, pickB);
        __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rg, weightRG), _mm256_madd_epi16(b, weightB));
        __m256i luma = _mm256_cvttps_epi32(
            _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), perThousand), halfThousandth));
        // Exact multiples of 1000 other than black (whose sum is exactly 0 in double as well).
        __m256i exact = _mm256_andnot_si256(_mm256_cmpeq_epi32(sum, _mm256_setzero_si256()),
                                            _mm256_cmpeq_epi32(_mm256_mullo_epi32(luma, thousand), sum));
        if (!_mm256_testz_si256(exact, exact)) {
            if (!shortfalls)
                shortfalls = &Shortfalls();
            __m256i index = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(rg, low16), 8),
                                            _mm256_srli_epi32(rg, 16));
            __m256i shortBlue = _mm256_srai_epi32(
                _mm256_slli_epi32(
                    _mm256_i32gather_epi32(reinterpret_cast<const int*>(shortfalls->blue.data()), index, 2), 16),
                16);
            __m256i falls = _mm256_and_si256(exact, _mm256_cmpeq_epi32(shortBlue, b));
            luma = _mm256_add_epi32(luma, falls);  // -1 where the formula falls short
        }
        __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(luma, luma), _mm256_setzero_si256());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + j),
                         _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(packed, lumaDwords)));
        if (!u)
            continue;

        __m256i du = _mm256_sub_epi32(b, luma);
        __m256i dv = _mm256_sub_epi32(_mm256_and_si256(rg, low16), luma);
        __m256i cu = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(du), ku), k128));
        __m256i cv = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dv), kv), k128));
        cu = _mm256_blendv_epi8(cu, uPlus200, _mm256_cmpeq_epi32(du, plus200));
        cu = _mm256_blendv_epi8(cu, uMinus200, _mm256_cmpeq_epi32(du, minus200));
        // Per lane: u0-u3 v0-v3 (lane 1: u4-u7 v4-v7) as bytes, then the even ones of each.
        __m256i uv = _mm256_packus_epi16(_mm256_packus_epi32(cu, cv), _mm256_setzero_si256());
        __m256i even = _mm256_shuffle_epi8(uv, pickEven);
        int32_t lo = _mm256_extract_epi32(even, 0), hi = _mm256_extract_epi32(even, 4);
        // lo: u0 u2 v0 v2, hi: u4 u6 v4 v6
        uint32_t u4 = (uint32_t(lo) & 0xffff) | (uint32_t(hi) << 16);
        uint32_t v4 = (uint32_t(lo) >> 16) | (uint32_t(hi) & 0xffff0000u);
        std::memcpy(u + j / 2, &u4, 4);
        std::memcpy(v + j / 2, &v4, 4);
    }
    if (j < w)
        RowScalar(bgr + 3 * j, y + j, u ? u + j / 2 : nullptr, v ? v + j / 2 : nullptr, w - j);
}

// Sixteen pixels a turn, the same sums as the eight-pixel path: one masked load of the 48 bytes,
// byte permutes into the 32-bit lanes, and luma as floor(S / 1000) in integers, which equals
// floor((S / 8) * 33555 / 2^22) for every sum the colours give. Chroma is computed for the eight
// even pixels only, u and v side by side in one vector.
// GCC 12 warns about the intrinsics' own deliberately undefined start values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void RowAvx512(const uint8_t* bgr, uint8_t* y, uint8_t* u,
                                                                      uint8_t* v, int w)
{
    alignas(64) static constexpr uint8_t kPickRG[64] = {
        2,  0, 1,  0, 5,  0, 4,  0, 8,  0, 7,  0, 11, 0, 10, 0, 14, 0, 13, 0, 17, 0, 16, 0, 20, 0, 19, 0, 23, 0, 22, 0,
        26, 0, 25, 0, 29, 0, 28, 0, 32, 0, 31, 0, 35, 0, 34, 0, 38, 0, 37, 0, 41, 0, 40, 0, 44, 0, 43, 0, 47, 0, 46, 0};
    alignas(64) static constexpr uint8_t kPickB[64] = {
        0,  0, 0, 0, 3,  0, 0, 0, 6,  0, 0, 0, 9,  0, 0, 0, 12, 0, 0, 0, 15, 0, 0, 0, 18, 0, 0, 0, 21, 0, 0, 0,
        24, 0, 0, 0, 27, 0, 0, 0, 30, 0, 0, 0, 33, 0, 0, 0, 36, 0, 0, 0, 39, 0, 0, 0, 42, 0, 0, 0, 45, 0, 0, 0};
    const __m512i pickRG = _mm512_load_si512(kPickRG), pickB = _mm512_load_si512(kPickB);
    const __mmask64 laneRG = 0x5555555555555555ull, laneB = 0x1111111111111111ull;
    const __mmask64 pixelBytes = (1ull << 48) - 1;
    const __m512i weightRG = _mm512_set1_epi32(587 << 16 | 299), weightB = _mm512_set1_epi32(114);
    const __m512i thousand = _mm512_set1_epi32(1000), divide = _mm512_set1_epi32(33555);
    const __m512i low16 = _mm512_set1_epi32(0xffff), one = _mm512_set1_epi32(1);
    // Lanes 0-7: the even pixels' B - Y, lanes 8-15: their R - Y.
    const __m512i pickEven = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512 scale = _mm512_setr_ps(0.565f, 0.565f, 0.565f, 0.565f, 0.565f, 0.565f, 0.565f, 0.565f, 0.713f,
                                        0.713f, 0.713f, 0.713f, 0.713f, 0.713f, 0.713f, 0.713f);
    const __m512 k128 = _mm512_set1_ps(128.0f);
    const __m512i plus200 = _mm512_set1_epi32(200), minus200 = _mm512_set1_epi32(-200);
    const ChromaTables& chroma = Chroma();
    const __m512i uPlus200 = _mm512_set1_epi32(chroma.u[200 + 255]);
    const __m512i uMinus200 = _mm512_set1_epi32(chroma.u[-200 + 255]);
    const LumaShortfalls* shortfalls = nullptr;

    int j = 0;
    for (; j + 16 <= w; j += 16) {
        // A whole 64-byte load while the row goes on that far; the mask keeps the last ones inside it.
        __m512i pixels = 3 * j + 64 <= 3 * w ? _mm512_loadu_si512(bgr + 3 * j)
                                             : _mm512_maskz_loadu_epi8(pixelBytes, bgr + 3 * j);
        __m512i rg = _mm512_maskz_permutexvar_epi8(laneRG, pickRG, pixels);  // r | g << 16
        __m512i b = _mm512_maskz_permutexvar_epi8(laneB, pickB, pixels);
        __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(rg, weightRG), _mm512_madd_epi16(b, weightB));
        __m512i luma = _mm512_srli_epi32(_mm512_mulhi_epu16(_mm512_srli_epi32(sum, 3), divide), 6);
        __mmask16 exact = _mm512_mask_cmpneq_epi32_mask(
            _mm512_cmpeq_epi32_mask(_mm512_madd_epi16(luma, thousand), sum), sum, _mm512_setzero_si512());
        if (exact) {
            if (!shortfalls)
                shortfalls = &Shortfalls();
            __m512i index = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(rg, low16), 8),
                                            _mm512_srli_epi32(rg, 16));
            __m512i shortBlue = _mm512_srai_epi32(
                _mm512_slli_epi32(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), exact, index,
                                                              shortfalls->blue.data(), 2),
                                  16),
                16);
            __mmask16 falls = _mm512_mask_cmpeq_epi32_mask(exact, shortBlue, b);
            luma = _mm512_mask_sub_epi32(luma, falls, luma, one);  // where the formula falls short
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j), _mm512_cvtepi32_epi8(luma));
        if (!u)
            continue;

        __m512i du = _mm512_sub_epi32(b, luma);
        __m512i dv = _mm512_sub_epi32(_mm512_and_si512(rg, low16), luma);
        __m512i d = _mm512_permutex2var_epi32(du, pickEven, dv);
        __m512i c = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(d), scale), k128));
        c = _mm512_mask_mov_epi32(c, _mm512_cmpeq_epi32_mask(d, plus200) & 0x00ff, uPlus200);
        c = _mm512_mask_mov_epi32(c, _mm512_cmpeq_epi32_mask(d, minus200) & 0x00ff, uMinus200);
        __m128i bytes = _mm512_cvtepi32_epi8(c);  // u of the eight even pixels, then their v
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + j / 2), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + j / 2), _mm_srli_si128(bytes, 8));
    }
    if (j < w)
        RowAvx2(bgr + 3 * j, y + j, u ? u + j / 2 : nullptr, v ? v + j / 2 : nullptr, w - j);
}
#pragma GCC diagnostic pop
#endif

RowProc RowOf(SimdPath path)
{
#ifdef CASTCORE_X86
    if (path == SimdPath::kAvx512)
        return RowAvx512;
    if (path == SimdPath::kAvx2)
        return RowAvx2;
#endif
    return RowScalar;
}

std::atomic<RowProc> rowProc{RowOf(BestSimdPath())};

}  // namespace

void BgrToLumaRowScalar(const uint8_t* bgr, uint8_t* y, int w)
{
    RowScalar(bgr, y, nullptr, nullptr, w);
}

bool UseYuv420Path(SimdPath path)
{
    if (!SimdPathAvailable(path))
        return false;
    rowProc.store(RowOf(path));
    return true;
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
