// The grabber's picture conversion: every Y, U, V against BT.601 in real numbers, every path against
// the scalar one byte for byte at sizes that end mid-vector, the layout (bottom-up rows, chroma shared
// by 2 x 2 blocks, nothing written outside the rows' pixels), and libswscale's conversion beside it.
#include "yuvtobgr.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

namespace {

constexpr uint8_t kUntouched = 0xA5;

// Limited-range BT.601 (Y 16-235, chroma 16-240) to full-range blue, green, red, rounded and clamped.
std::array<int, 3> RealFormula(int y, int u, int v)
{
    const double l = (y - 16) * 255.0 / 219.0, cb = (u - 128) * 255.0 / 224.0, cr = (v - 128) * 255.0 / 224.0;
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    const double rgb[3] = {l + 2 * (1 - kr) * cr, l - (2 * kb * (1 - kb) * cb + 2 * kr * (1 - kr) * cr) / kg,
                           l + 2 * (1 - kb) * cb};
    auto byte = [](double x) { return int(std::clamp(std::lround(x), 0L, 255L)); };
    return {byte(rgb[2]), byte(rgb[1]), byte(rgb[0])};
}

// Planes of exactly the size a picture needs, so that the address checks catch a read past the last
// row; rows apart by more than their width, the bytes between them random.
struct Planes {
    Planes(int w, int h, int pad = 0)
        : w(w), h(h), cw((w + 1) / 2), ch((h + 1) / 2), yStride(w + pad), cStride(cw + pad),
          y(size_t(yStride) * (h - 1) + w), u(size_t(cStride) * (ch - 1) + cw), v(u.size()) {}
    I420Picture Picture() const { return {y.data(), yStride, u.data(), cStride, v.data(), cStride, w, h}; }
    uint8_t& Y(int i, int j) { return y[size_t(i) * yStride + j]; }
    uint8_t& U(int i, int j) { return u[size_t(i) * cStride + j]; }
    uint8_t& V(int i, int j) { return v[size_t(i) * cStride + j]; }
    void Randomize(uint32_t seed)
    {
        std::mt19937 random(seed);
        for (auto* plane : {&y, &u, &v})
            for (auto& b : *plane)
                b = uint8_t(random());
    }
    int w, h, cw, ch, yStride, cStride;
    std::vector<uint8_t> y, u, v;
};

size_t StrideOf(int w) { return (size_t(w) * 3 + 3) & ~size_t(3); }

// The picture through the given path, into rows padded as the grabber pads them; every byte not
// written keeps kUntouched.
std::vector<uint8_t> Convert(const Planes& planes, SimdPath path)
{
    EXPECT_TRUE(UseYuvToBgrPath(path));
    std::vector<uint8_t> target(StrideOf(planes.w) * planes.h, kUntouched);
    I420ToBottomUpBgr(planes.Picture(), target.data(), StrideOf(planes.w));
    UseYuvToBgrPath(BestSimdPath());
    return target;
}

// Pixel (i, j) of the upright picture in a converted target.
const uint8_t* Pixel(const std::vector<uint8_t>& target, int w, int h, int i, int j)
{
    return target.data() + StrideOf(w) * size_t(h - 1 - i) + size_t(j) * 3;
}

// Every (Y, U, V) once over 64 pictures of 512 x 512: 2 x 2 block (r, c) has U = c, V = r and, in
// picture n, the four luma values 4n .. 4n + 3. Y and chroma run 0-255, far past their nominal range
// into the clamping.
constexpr int kSweepSide = 512, kSweepPictures = 64;

void FillSweep(Planes& planes, int n)
{
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 256; ++c) {
            planes.U(r, c) = uint8_t(c);
            planes.V(r, c) = uint8_t(r);
        }
    for (int i = 0; i < kSweepSide; ++i)
        for (int j = 0; j < kSweepSide; ++j)
            planes.Y(i, j) = uint8_t(4 * n + 2 * (i & 1) + (j & 1));
}

// libswscale's YUV420P -> BGR24 at the same size (its default coefficients), reading the picture
// upright, into upright rows of exactly w * 3 bytes.
std::vector<uint8_t> Libswscale(const Planes& planes)
{
    const int w = planes.w, h = planes.h;
    SwsContext* sws =
        sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    // Room behind the rows for a converter that writes whole runs.
    std::vector<uint8_t> bgr(size_t(w) * 3 * h + 256);
    const uint8_t* src[4] = {planes.y.data(), planes.u.data(), planes.v.data(), nullptr};
    const int srcStride[4] = {planes.yStride, planes.cStride, planes.cStride, 0};
    uint8_t* dst[4] = {bgr.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {w * 3, 0, 0, 0};
    if (sws)
        sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    return bgr;
}

// Every pixel of ours within 2 per channel of libswscale's; the first one further off is a failure.
void ExpectWithinTwoOfLibswscale(Planes& planes, const std::vector<uint8_t>& ours)
{
    const std::vector<uint8_t> theirs = Libswscale(planes);
    const int w = planes.w, h = planes.h;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const uint8_t* p = Pixel(ours, w, h, i, j);
            const uint8_t* q = theirs.data() + (size_t(i) * w + j) * 3;
            for (int k = 0; k < 3; ++k)
                if (std::abs(p[k] - q[k]) > 2) {
                    ADD_FAILURE() << "row " << i << ", column " << j << ", channel " << k << ": " << int(p[k])
                                  << ", libswscale " << int(q[k]) << " (Y " << int(planes.Y(i, j)) << " U "
                                  << int(planes.U(i / 2, j / 2)) << " V " << int(planes.V(i / 2, j / 2)) << ")";
                    return;
                }
        }
}

class YuvToBgrPaths : public testing::TestWithParam<SimdPath> {
protected:
    void SetUp() override
    {
        if (!UseYuvToBgrPath(GetParam()))
            GTEST_SKIP() << SimdPathName(GetParam()) << " is not available on this processor";
        UseYuvToBgrPath(BestSimdPath());
    }
};

}  // namespace

// Every (Y, U, V): the scalar bytes within 1 of the real formula, and this path's bytes the scalar ones.
TEST_P(YuvToBgrPaths, EveryYuvWithinOneOfTheRealFormulaAndAsScalar)
{
    const int w = kSweepSide, h = kSweepSide;
    Planes planes(w, h);
    long far = 0, differ = 0;
    for (int n = 0; n < kSweepPictures; ++n) {
        FillSweep(planes, n);
        const std::vector<uint8_t> scalar = Convert(planes, SimdPath::kScalar);
        const std::vector<uint8_t> ours = Convert(planes, GetParam());
        if (ours != scalar && ++differ <= 3)
            ADD_FAILURE() << "picture " << n << " differs from the scalar path's";
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                const uint8_t* p = Pixel(scalar, w, h, i, j);
                const int y = planes.Y(i, j), u = planes.U(i / 2, j / 2), v = planes.V(i / 2, j / 2);
                const std::array<int, 3> want = RealFormula(y, u, v);
                for (int k = 0; k < 3; ++k)
                    if (std::abs(p[k] - want[k]) > 1 && ++far <= 5)
                        ADD_FAILURE() << "Y " << y << " U " << u << " V " << v << " channel " << k << ": "
                                      << int(p[k]) << ", formula " << want[k];
            }
    }
    EXPECT_EQ(far, 0);
    EXPECT_EQ(differ, 0);
}

// Random pictures whose widths end anywhere in a vector's run and whose heights leave a last row
// without a partner: the same bytes as the scalar path, and the row padding left alone.
TEST_P(YuvToBgrPaths, SameBytesAsScalarAtSizesThatEndMidRun)
{
    const int widths[] = {1, 2, 3, 17, 31, 32, 33, 63, 64, 65, 127, 302, 320, 640, 1280};
    const int heights[] = {1, 2, 5, 9};
    uint32_t seed = 1;
    for (int w : widths)
        for (int h : heights) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
            Planes planes(w, h, 7);
            planes.Randomize(seed++);
            const std::vector<uint8_t> scalar = Convert(planes, SimdPath::kScalar);
            const std::vector<uint8_t> ours = Convert(planes, GetParam());
            ASSERT_EQ(ours.size(), scalar.size());
            for (size_t k = 0; k < ours.size(); ++k) {
                const size_t column = k % StrideOf(w);
                if (column >= size_t(w) * 3)
                    ASSERT_EQ(ours[k], kUntouched) << "padding byte " << k << " written";
                else
                    ASSERT_EQ(ours[k], scalar[k]) << "row " << k / StrideOf(w) << ", byte " << column;
            }
        }
}

// Test names and messages show the path's name, not its bytes.
static void PrintTo(SimdPath path, std::ostream* os)
{
    *os << SimdPathName(path);
}

INSTANTIATE_TEST_SUITE_P(YuvToBgr, YuvToBgrPaths,
                         testing::Values(SimdPath::kScalar, SimdPath::kAvx2, SimdPath::kAvx512),
                         [](const testing::TestParamInfo<SimdPath>& info) {
                             return std::string(SimdPathName(info.param));
                         });

// A 5 x 3 picture: the first row in memory is the picture's bottom row, and each 2 x 2 block (the last
// column's and row's halves too) takes its own chroma sample. Saturated chroma, so that a sample
// taken from the wrong block is far off.
TEST(YuvToBgr, RowsComeOutBottomUpWithChromaPerTwoByTwoBlock)
{
    const int w = 5, h = 3;
    Planes planes(w, h);
    const uint8_t chroma[2][3][2] = {{{16, 240}, {240, 16}, {128, 128}}, {{240, 240}, {16, 16}, {60, 200}}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            planes.U(r, c) = chroma[r][c][0];
            planes.V(r, c) = chroma[r][c][1];
        }
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            planes.Y(i, j) = uint8_t(60 + 10 * (i * w + j));
    const std::vector<uint8_t> target = Convert(planes, BestSimdPath());
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const uint8_t* sample = chroma[i / 2][j / 2];
            const std::array<int, 3> want = RealFormula(planes.Y(i, j), sample[0], sample[1]);
            const uint8_t* p = Pixel(target, w, h, i, j);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(p[k], want[k], 1) << "row " << i << ", column " << j << ", channel " << k;
        }
}

// Beside libswscale's conversion: every (Y, U, V), then random pictures of even sizes. At odd sizes
// libswscale spreads the chroma samples over the picture in proportion (row 3 of 5 takes sample row
// 2), so those pictures have one chroma colour and random luma, which compares the arithmetic alone.
TEST(YuvToBgr, WithinTwoOfLibswscale)
{
    {
        SCOPED_TRACE("every Y, U, V");
        Planes planes(kSweepSide, kSweepSide);
        for (int n = 0; n < kSweepPictures && !HasFailure(); ++n) {
            FillSweep(planes, n);
            ExpectWithinTwoOfLibswscale(planes, Convert(planes, BestSimdPath()));
        }
    }
    struct Size {
        int w, h;
        bool oneColour;
    } sizes[] = {{2, 2, false}, {64, 16, false}, {302, 240, false}, {320, 240, false}, {1280, 720, false},
                 {17, 5, true}, {33, 9, true}};
    uint32_t seed = 100;
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
        Planes planes(size.w, size.h, 3);
        for (int colour = 0; colour < (size.oneColour ? 16 : 1); ++colour) {
            planes.Randomize(seed++);
            if (size.oneColour) {
                std::fill(planes.u.begin(), planes.u.end(), planes.u[0]);
                std::fill(planes.v.begin(), planes.v.end(), planes.v[0]);
            }
            ExpectWithinTwoOfLibswscale(planes, Convert(planes, BestSimdPath()));
        }
    }
}
