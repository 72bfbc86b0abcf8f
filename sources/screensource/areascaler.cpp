#include "areascaler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <emmintrin.h>

bool CAreaScaler::Axis::Build(int inputs, int outputs)
{
    first.clear();
    count.clear();
    offset.clear();
    weights.clear();
    try {
        first.reserve(size_t(outputs));
        count.reserve(size_t(outputs));
        offset.reserve(size_t(outputs));
        // In units where one input pixel is `outputs` long and one output pixel `inputs` long, output
        // i covers [i * inputs, (i + 1) * inputs) and input k covers [k * outputs, (k + 1) * outputs).
        for (int64_t i = 0; i < outputs; ++i) {
            const int64_t lo = i * inputs, hi = (i + 1) * inputs;
            const int64_t k0 = lo / outputs, k1 = (hi - 1) / outputs;
            first.push_back(int32_t(k0));
            count.push_back(int32_t(k1 - k0 + 1));
            offset.push_back(int32_t(weights.size()));
            // Rounding the running total rather than each share keeps the sum at exactly kUnit.
            int64_t covered = 0, given = 0;
            for (int64_t k = k0; k <= k1; ++k) {
                covered += std::min(hi, (k + 1) * outputs) - std::max(lo, k * outputs);
                const int64_t total = (covered * kUnit + inputs / 2) / inputs;
                weights.push_back(uint16_t(total - given));
                given = total;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool CAreaScaler::Init(int sourceWidth, int sourceHeight, int frameWidth, int frameHeight)
{
    frameWidth_ = 0;
    if (sourceWidth <= 0 || sourceHeight <= 0 || frameWidth <= 0 || frameHeight <= 0)
        return false;
    if (!across_.Build(sourceWidth, frameWidth) || !down_.Build(sourceHeight, frameHeight))
        return false;
    try {
        // Across takes the taps of a pixel two at a time: each pixel's weights, each repeated for the
        // four lanes, padded to an even count with zeros.
        acrossLanes_.clear();
        acrossStart_.assign(size_t(frameWidth) + 1, 0);
        for (int i = 0; i < frameWidth; ++i) {
            const int n = across_.count[i], padded = (n + 1) & ~1;
            for (int t = 0; t < padded; ++t) {
                const uint16_t w = t < n ? across_.weights[size_t(across_.offset[i] + t)] : 0;
                acrossLanes_.insert(acrossLanes_.end(), 4, w);
            }
            acrossStart_[size_t(i) + 1] = uint32_t(acrossLanes_.size());
        }
        // The padding tap may read one pixel past the row: it is there, with weight 0.
        rowSums_.assign(size_t(sourceWidth) * 4 + 8, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    sourceWidth_ = sourceWidth;
    sourceHeight_ = sourceHeight;
    frameWidth_ = frameWidth;
    frameHeight_ = frameHeight;
    return true;
}

namespace {

// Weighted sums of whole rows, byte lanes into 16-bit lanes. The weights of one output add up to
// kUnit (256), so a lane never exceeds 255 x 256 and never wraps.
template <bool kFirst>
void SumRow(uint16_t* sums, const uint8_t* row, uint16_t weight, size_t n)
{
    const __m128i zero = _mm_setzero_si128(), w = _mm_set1_epi16(short(weight));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), w);
        __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), w);
        auto at = reinterpret_cast<__m128i*>(sums + i);
        if (!kFirst) {
            lo = _mm_add_epi16(lo, _mm_loadu_si128(at));
            hi = _mm_add_epi16(hi, _mm_loadu_si128(at + 1));
        }
        _mm_storeu_si128(at, lo);
        _mm_storeu_si128(at + 1, hi);
    }
    for (; i < n; ++i)
        sums[i] = uint16_t((kFirst ? 0 : sums[i]) + row[i] * weight);
}

}  // namespace

void CAreaScaler::Across(uint8_t* out) const
{
    // Two taps a step: their eight 16-bit lanes times the weights, as exact 32-bit products.
    const __m128i half = _mm_set1_epi32(kUnit * kUnit / 2);
    const uint16_t* weights = acrossLanes_.data();
    for (int i = 0; i < frameWidth_; ++i) {
        const uint16_t* column = rowSums_.data() + size_t(across_.first[i]) * 4;
        __m128i total = half;
        for (uint32_t k = acrossStart_[size_t(i)], end = acrossStart_[size_t(i) + 1]; k < end;
             k += 8, column += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + k));
            const __m128i low = _mm_mullo_epi16(v, w), high = _mm_mulhi_epu16(v, w);
            total = _mm_add_epi32(total, _mm_unpacklo_epi16(low, high));
            total = _mm_add_epi32(total, _mm_unpackhi_epi16(low, high));
        }
        alignas(16) uint32_t lane[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lane), total);
        out[0] = uint8_t(lane[0] >> 16);
        out[1] = uint8_t(lane[1] >> 16);
        out[2] = uint8_t(lane[2] >> 16);
        out += 3;
    }
}

void CAreaScaler::Scale(const uint8_t* source, size_t sourceStride, uint8_t* frame)
{
    const size_t lanes = size_t(sourceWidth_) * 4;
    const size_t frameRow = size_t(frameWidth_) * 3;
    for (int i = 0; i < frameHeight_; ++i) {
        const int k0 = down_.first[i], n = down_.count[i];
        const uint16_t* weight = down_.weights.data() + down_.offset[i];
        SumRow<true>(rowSums_.data(), source + size_t(k0) * sourceStride, weight[0], lanes);
        for (int t = 1; t < n; ++t)
            if (weight[t])
                SumRow<false>(rowSums_.data(), source + size_t(k0 + t) * sourceStride, weight[t], lanes);
        // The engine's frame is stored bottom row first.
        Across(frame + size_t(frameHeight_ - 1 - i) * frameRow);
    }
}

void CAreaScaler::Pack(const uint8_t* source, size_t sourceStride, int width, int height, uint8_t* frame)
{
    const size_t frameRow = size_t(width) * 3;
    for (int i = 0; i < height; ++i) {
        const uint8_t* in = source + size_t(i) * sourceStride;
        uint8_t* out = frame + size_t(height - 1 - i) * frameRow;
        for (int x = 0; x < width; ++x, in += 4, out += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
}
