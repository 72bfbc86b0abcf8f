#include "yuvtobgr.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define YUVTOBGR_X86 1
#endif

namespace {

constexpr int kLuma = 19077;
constexpr int kBlueU = 16525, kGreenU = 3209, kGreenV = 6660, kRedV = 13075;
constexpr int kOffset = -1160, kGreenOffset = -1200;

// Two picture rows that share a chroma row, into their target rows; y1 and out1 are null for the last
// row of an odd height.
using RowPairProc = void (*)(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                             uint8_t* out0, uint8_t* out1, int w);

inline int ChromaProduct(int c, int k)
{
    return ((((c - 128) * k) >> 6) + 1) >> 1;
}

// The clamp as a table: luma + term runs from -17685 to 34238, so the shifted sum from -277 to 534.
struct ClampTable {
    static constexpr int kLow = -288;
    std::array<uint8_t, 832> byte;
    constexpr ClampTable() : byte()
    {
        for (int i = 0; i < int(byte.size()); ++i)
            byte[size_t(i)] = uint8_t(std::clamp(i + kLow, 0, 255));
    }
};
constexpr ClampTable kClamp;

inline uint8_t Channel(int luma, int term)
{
    return kClamp.byte[size_t(((luma + term) >> 6) - ClampTable::kLow)];
}

// One pixel from its luma byte and its chroma terms (offsets included).
inline void Pixel(int y, int blue, int green, int red, uint8_t* out)
{
    const int luma = (y * kLuma) >> 8;
    out[0] = Channel(luma, blue);
    out[1] = Channel(luma, green);
    out[2] = Channel(luma, red);
}

void RowPairScalar(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* out0,
                   uint8_t* out1, int w)
{
    for (int c = 0; c < (w + 1) / 2; ++c) {
        const int blue = ChromaProduct(u[c], kBlueU) + kOffset;
        const int green = kGreenOffset - (ChromaProduct(u[c], kGreenU) + ChromaProduct(v[c], kGreenV));
        const int red = ChromaProduct(v[c], kRedV) + kOffset;
        const int j = 2 * c;
        const bool second = j + 1 < w;
        Pixel(y0[j], blue, green, red, out0 + 3 * j);
        if (second)
            Pixel(y0[j + 1], blue, green, red, out0 + 3 * j + 3);
        if (!y1)
            continue;
        Pixel(y1[j], blue, green, red, out1 + 3 * j);
        if (second)
            Pixel(y1[j + 1], blue, green, red, out1 + 3 * j + 3);
    }
}

#ifdef YUVTOBGR_X86
// The vector paths work in 16-bit lanes, the even columns' pixels in one vector and the odd ones' in
// another, so that lane k of both takes chroma sample k as it loads. A luma byte moved into its
// lane's high byte is Y << 8, whose unsigned high product with 19077 is L; a chroma byte less 128,
// shifted into the high byte, times k with the rounding high product (pmulhrsw) is c(x, k). The sums
// saturate, but only far above 255, where the clamp gives 255 all the same. Packing the even and odd
// sums leaves each 16 pixels' channel as 8 even columns then 8 odd ones; the interleaving puts the
// pixels back in order.
constexpr int PackedAt(int pixel)
{
    return pixel / 16 * 16 + (pixel % 2) * 8 + pixel % 16 / 2;
}

// Interleaving 16 blue, green and red bytes into 48 bytes of pixels with three shuffles and two
// blends per 16 bytes: byte i of 16-byte chunk c holds channel (c + i) % 3 (16 is 1 modulo 3), so each
// channel is shuffled once to put, at every position i, its byte for the one chunk that takes that
// channel there.
constexpr std::array<uint8_t, 32> SpreadOrder(int channel)
{
    std::array<uint8_t, 32> order{};
    for (int i = 0; i < 16; ++i) {
        int chunk = (channel - i % 3 + 3) % 3;
        order[i] = order[16 + i] = uint8_t(PackedAt((16 * chunk + i - channel) / 3));
    }
    return order;
}

constexpr std::array<uint8_t, 32> ChunkMask(int chunk, int channel)
{
    std::array<uint8_t, 32> mask{};
    for (int i = 0; i < 16; ++i)
        mask[i] = mask[16 + i] = (chunk + i) % 3 == channel ? 0xff : 0;
    return mask;
}

alignas(32) constexpr std::array<std::array<uint8_t, 32>, 3> kSpread = {SpreadOrder(0), SpreadOrder(1),
                                                                        SpreadOrder(2)};
alignas(32) constexpr std::array<std::array<uint8_t, 32>, 3> kGreenAt = {ChunkMask(0, 1), ChunkMask(1, 1),
                                                                         ChunkMask(2, 1)};
alignas(32) constexpr std::array<std::array<uint8_t, 32>, 3> kRedAt = {ChunkMask(0, 2), ChunkMask(1, 2),
                                                                       ChunkMask(2, 2)};

#define YUVTOBGR_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The chroma terms of 16 samples, offsets included.
struct Terms256 {
    __m256i b, g, r;
};

YUVTOBGR_AVX2 __m256i Load256(const void* p)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

YUVTOBGR_AVX2 Terms256 ChromaAvx2(__m128i u, __m128i v)
{
    const __m128i half = _mm_set1_epi8(char(0x80));
    const __m256i us = _mm256_slli_epi16(_mm256_cvtepi8_epi16(_mm_xor_si128(u, half)), 8);
    const __m256i vs = _mm256_slli_epi16(_mm256_cvtepi8_epi16(_mm_xor_si128(v, half)), 8);
    const __m256i offset = _mm256_set1_epi16(kOffset);
    return {_mm256_add_epi16(_mm256_mulhrs_epi16(us, _mm256_set1_epi16(kBlueU)), offset),
            _mm256_sub_epi16(_mm256_set1_epi16(kGreenOffset),
                             _mm256_add_epi16(_mm256_mulhrs_epi16(us, _mm256_set1_epi16(kGreenU)),
                                              _mm256_mulhrs_epi16(vs, _mm256_set1_epi16(kGreenV)))),
            _mm256_add_epi16(_mm256_mulhrs_epi16(vs, _mm256_set1_epi16(kRedV)), offset)};
}

YUVTOBGR_AVX2 __m256i ChannelAvx2(__m256i even, __m256i odd, __m256i term)
{
    return _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(even, term), 6),
                               _mm256_srai_epi16(_mm256_adds_epi16(odd, term), 6));
}

// 32 pixels: 32 luma bytes in, 96 bytes out.
YUVTOBGR_AVX2 void Pixels32Avx2(const uint8_t* y, const Terms256& t, uint8_t* out)
{
    const __m256i luma = Load256(y);
    const __m256i scale = _mm256_set1_epi16(kLuma);
    const __m256i even = _mm256_mulhi_epu16(_mm256_slli_epi16(luma, 8), scale);
    const __m256i odd = _mm256_mulhi_epu16(_mm256_and_si256(luma, _mm256_set1_epi16(short(0xff00))), scale);
    // Pixels 0-15 in the low lanes, 16-31 in the high ones.
    const __m256i b = _mm256_shuffle_epi8(ChannelAvx2(even, odd, t.b), Load256(kSpread[0].data()));
    const __m256i g = _mm256_shuffle_epi8(ChannelAvx2(even, odd, t.g), Load256(kSpread[1].data()));
    const __m256i r = _mm256_shuffle_epi8(ChannelAvx2(even, odd, t.r), Load256(kSpread[2].data()));
    __m256i chunk[3];
    for (int c = 0; c < 3; ++c)
        chunk[c] = _mm256_blendv_epi8(_mm256_blendv_epi8(b, g, Load256(kGreenAt[c].data())), r,
                                      Load256(kRedAt[c].data()));
    // Chunk c holds bytes 16c.. of pixels 0-15 low and of pixels 16-31 high.
    __m256i* to = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(to, _mm256_permute2x128_si256(chunk[0], chunk[1], 0x20));
    _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(chunk[2], chunk[0], 0x30));
    _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(chunk[1], chunk[2], 0x31));
}

__attribute__((target("avx2"))) void RowPairAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                 const uint8_t* v, uint8_t* out0, uint8_t* out1, int w)
{
    int j = 0;
    for (; j + 32 <= w; j += 32) {
        const Terms256 t = ChromaAvx2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + j / 2)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j / 2)));
        Pixels32Avx2(y0 + j, t, out0 + 3 * j);
        if (y1)
            Pixels32Avx2(y1 + j, t, out1 + 3 * j);
    }
    if (j == w)
        return;
    // The last pixels through copies: the block reads and writes whole runs, and a row may end right
    // where its pixels do.
    const int n = w - j;
    alignas(32) uint8_t chroma[2][16] = {};
    alignas(32) uint8_t luma[32] = {};
    alignas(32) uint8_t pixels[96];
    std::memcpy(chroma[0], u + j / 2, size_t(n + 1) / 2);
    std::memcpy(chroma[1], v + j / 2, size_t(n + 1) / 2);
    const Terms256 t = ChromaAvx2(_mm_load_si128(reinterpret_cast<const __m128i*>(chroma[0])),
                                  _mm_load_si128(reinterpret_cast<const __m128i*>(chroma[1])));
    for (int row = 0; row < 2; ++row) {
        const uint8_t* y = row ? y1 : y0;
        if (!y)
            break;
        std::memcpy(luma, y + j, size_t(n));
        Pixels32Avx2(luma, t, pixels);
        std::memcpy((row ? out1 : out0) + 3 * j, pixels, size_t(n) * 3);
    }
}

// 64 pixels a turn; the byte permutes interleave the three channels straight into the 192 bytes.
// Chunk c, byte k holds byte 64c + k of the pixels: channel (64c + k) % 3 of pixel (64c + k) / 3, where
// packing left it. The index picks blue (0-63) or green (64-127) from the pair, and red, where the
// mask says, from red.
constexpr std::array<uint8_t, 64> InterleaveIndex(int chunk)
{
    std::array<uint8_t, 64> index{};
    for (int k = 0; k < 64; ++k) {
        int at = 64 * chunk + k;
        index[k] = uint8_t(PackedAt(at / 3) + (at % 3 == 1 ? 64 : 0));
    }
    return index;
}

constexpr uint64_t RedBits(int chunk)
{
    uint64_t bits = 0;
    for (int k = 0; k < 64; ++k)
        if ((64 * chunk + k) % 3 == 2)
            bits |= uint64_t(1) << k;
    return bits;
}

alignas(64) constexpr std::array<std::array<uint8_t, 64>, 3> kInterleave = {InterleaveIndex(0), InterleaveIndex(1),
                                                                            InterleaveIndex(2)};
constexpr uint64_t kRedBits[3] = {RedBits(0), RedBits(1), RedBits(2)};

#define YUVTOBGR_AVX512_TARGET target("avx512f,avx512bw,avx512vl,avx512vbmi")
#define YUVTOBGR_AVX512 __attribute__((YUVTOBGR_AVX512_TARGET, always_inline)) inline

struct Terms512 {
    __m512i b, g, r;
};

YUVTOBGR_AVX512 Terms512 ChromaAvx512(__m256i u, __m256i v)
{
    const __m256i half = _mm256_set1_epi8(char(0x80));
    const __m512i us = _mm512_slli_epi16(_mm512_cvtepi8_epi16(_mm256_xor_si256(u, half)), 8);
    const __m512i vs = _mm512_slli_epi16(_mm512_cvtepi8_epi16(_mm256_xor_si256(v, half)), 8);
    const __m512i offset = _mm512_set1_epi16(kOffset);
    return {_mm512_add_epi16(_mm512_mulhrs_epi16(us, _mm512_set1_epi16(kBlueU)), offset),
            _mm512_sub_epi16(_mm512_set1_epi16(kGreenOffset),
                             _mm512_add_epi16(_mm512_mulhrs_epi16(us, _mm512_set1_epi16(kGreenU)),
                                              _mm512_mulhrs_epi16(vs, _mm512_set1_epi16(kGreenV)))),
            _mm512_add_epi16(_mm512_mulhrs_epi16(vs, _mm512_set1_epi16(kRedV)), offset)};
}

YUVTOBGR_AVX512 __m512i ChannelAvx512(__m512i even, __m512i odd, __m512i term)
{
    return _mm512_packus_epi16(_mm512_srai_epi16(_mm512_adds_epi16(even, term), 6),
                               _mm512_srai_epi16(_mm512_adds_epi16(odd, term), 6));
}

// 64 pixels into three chunks of 64 bytes.
YUVTOBGR_AVX512 void Pixels64Avx512(__m512i luma, const Terms512& t, __m512i (&chunk)[3])
{
    const __m512i scale = _mm512_set1_epi16(kLuma);
    const __m512i even = _mm512_mulhi_epu16(_mm512_slli_epi16(luma, 8), scale);
    const __m512i odd = _mm512_mulhi_epu16(_mm512_and_si512(luma, _mm512_set1_epi16(short(0xff00))), scale);
    const __m512i b = ChannelAvx512(even, odd, t.b), g = ChannelAvx512(even, odd, t.g),
                  r = ChannelAvx512(even, odd, t.r);
    for (int c = 0; c < 3; ++c) {
        const __m512i index = _mm512_load_si512(kInterleave[c].data());
        chunk[c] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(b, index, g), kRedBits[c], index, r);
    }
}

__attribute__((YUVTOBGR_AVX512_TARGET)) void RowPairAvx512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                           const uint8_t* v, uint8_t* out0, uint8_t* out1, int w)
{
    __m512i chunk[3];
    int j = 0;
    for (; j + 64 <= w; j += 64) {
        const Terms512 t = ChromaAvx512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + j / 2)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j / 2)));
        Pixels64Avx512(_mm512_loadu_si512(y0 + j), t, chunk);
        for (int c = 0; c < 3; ++c)
            _mm512_storeu_si512(out0 + 3 * j + 64 * c, chunk[c]);
        if (!y1)
            continue;
        Pixels64Avx512(_mm512_loadu_si512(y1 + j), t, chunk);
        for (int c = 0; c < 3; ++c)
            _mm512_storeu_si512(out1 + 3 * j + 64 * c, chunk[c]);
    }
    if (j == w)
        return;
    // The last pixels with masked loads and stores, which touch no byte outside their masks.
    const int n = w - j;
    const __mmask32 chroma = __mmask32((uint64_t(1) << ((n + 1) / 2)) - 1);
    const Terms512 t =
        ChromaAvx512(_mm256_maskz_loadu_epi8(chroma, u + j / 2), _mm256_maskz_loadu_epi8(chroma, v + j / 2));
    __mmask64 store[3];
    for (int c = 0; c < 3; ++c) {
        int bytes = std::clamp(3 * n - 64 * c, 0, 64);
        store[c] = bytes == 64 ? ~uint64_t(0) : (uint64_t(1) << bytes) - 1;
    }
    for (int row = 0; row < 2; ++row) {
        const uint8_t* y = row ? y1 : y0;
        if (!y)
            break;
        uint8_t* out = (row ? out1 : out0) + 3 * j;
        Pixels64Avx512(_mm512_maskz_loadu_epi8((uint64_t(1) << n) - 1, y + j), t, chunk);
        for (int c = 0; c < 3; ++c)
            _mm512_mask_storeu_epi8(out + 64 * c, store[c], chunk[c]);
    }
}
#endif

RowPairProc ProcOf(SimdPath path)
{
    switch (path) {
#ifdef YUVTOBGR_X86
    case SimdPath::kAvx2:
        return RowPairAvx2;
    case SimdPath::kAvx512:
        // Its byte permutes interleave in half the work: about half AVX2's time on Zen 4
        // (yuvtobgr_bench).
        return RowPairAvx512;
#endif
    default:
        return RowPairScalar;
    }
}

std::atomic<RowPairProc> rowPairProc{ProcOf(BestSimdPath())};

}  // namespace

bool UseYuvToBgrPath(SimdPath path)
{
    if (!SimdPathAvailable(path))
        return false;
    rowPairProc.store(ProcOf(path));
    return true;
}

void I420ToBottomUpBgr(const I420Picture& picture, uint8_t* target, size_t targetStride)
{
    const int w = picture.width, h = picture.height;
    if (w <= 0 || h <= 0)
        return;
    const RowPairProc proc = rowPairProc.load(std::memory_order_relaxed);
    for (int i = 0; i < h; i += 2) {
        const uint8_t* y0 = picture.y + ptrdiff_t(i) * picture.yStride;
        const bool pair = i + 1 < h;
        uint8_t* out0 = target + targetStride * size_t(h - 1 - i);
        proc(y0, pair ? y0 + picture.yStride : nullptr, picture.u + ptrdiff_t(i / 2) * picture.uStride,
             picture.v + ptrdiff_t(i / 2) * picture.vStride, out0, pair ? out0 - targetStride : nullptr, w);
    }
}
