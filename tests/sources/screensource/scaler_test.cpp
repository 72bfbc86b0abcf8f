// The averaging scale-down against the exact area average, worked out in floating point.
#include "areascaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Output pixel (x, y) as the mean of the input area it covers, each input weighted by its overlap.
double ExactArea(const std::vector<uint8_t>& in, int sw, int sh, int dw, int dh, int x, int y, int lane)
{
    const double x0 = double(x) * sw / dw, x1 = double(x + 1) * sw / dw;
    const double y0 = double(y) * sh / dh, y1 = double(y + 1) * sh / dh;
    double sum = 0, area = 0;
    for (int j = int(y0); j < sh && j < y1; ++j)
        for (int i = int(x0); i < sw && i < x1; ++i) {
            const double w = (std::min(x1, i + 1.0) - std::max(x0, double(i))) *
                             (std::min(y1, j + 1.0) - std::max(y0, double(j)));
            sum += w * in[(size_t(j) * sw + i) * 4 + lane];
            area += w;
        }
    return sum / area;
}

struct Sizes {
    int sw, sh, dw, dh;
};

class ScreenScalerSizes : public ::testing::TestWithParam<Sizes> {};

TEST_P(ScreenScalerSizes, EveryPixelIsTheAreaMeanAndRowsComeOutBottomUp)
{
    const Sizes s = GetParam();
    std::mt19937 random(uint32_t(s.sw * 7919 + s.dw));
    std::vector<uint8_t> in(size_t(s.sw) * s.sh * 4);
    for (auto& b : in)
        b = uint8_t(random());
    CAreaScaler scaler;
    ASSERT_TRUE(scaler.Init(s.sw, s.sh, s.dw, s.dh));
    std::vector<uint8_t> frame(size_t(s.dw) * s.dh * 3);
    scaler.Scale(in.data(), size_t(s.sw) * 4, frame.data());

    double worst = 0;
    for (int y = 0; y < s.dh; ++y)
        for (int x = 0; x < s.dw; ++x)
            for (int lane = 0; lane < 3; ++lane) {
                // Frame row 0 is the picture's bottom row.
                const uint8_t got = frame[(size_t(s.dh - 1 - y) * s.dw + x) * 3 + lane];
                worst = std::max(worst, std::abs(got - ExactArea(in, s.sw, s.sh, s.dw, s.dh, x, y, lane)));
            }
    // Fixed-point weights in 256ths, rounded once down and once across: within one and a half steps
    // of the exact mean.
    EXPECT_LE(worst, 1.5);

    // A flat colour stays exactly that colour, whatever the sizes.
    for (size_t i = 0; i < in.size(); i += 4) {
        in[i] = 17;
        in[i + 1] = 128;
        in[i + 2] = 255;
        in[i + 3] = 99;
    }
    scaler.Scale(in.data(), size_t(s.sw) * 4, frame.data());
    for (size_t i = 0; i < frame.size(); i += 3)
        ASSERT_TRUE(frame[i] == 17 && frame[i + 1] == 128 && frame[i + 2] == 255) << "at byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScreenScalerSizes,
                         ::testing::Values(Sizes{1920, 1080, 640, 480},  // the usual desktop to stream
                                           Sizes{1366, 768, 320, 240},   // no whole ratio either way
                                           Sizes{7, 5, 3, 2},            // tiny, uneven coverage
                                           Sizes{3, 2, 7, 5},            // a stream larger than the screen
                                           Sizes{301, 57, 301, 57},      // same size: a plain copy
                                           Sizes{640, 480, 1, 1}),       // everything into one pixel
                         [](const auto& info) {
                             const Sizes s = info.param;
                             return std::to_string(s.sw) + "x" + std::to_string(s.sh) + "_to_" + std::to_string(s.dw) +
                                    "x" + std::to_string(s.dh);
                         });

TEST(ScreenScaler, RefusesSizesThatAreNotPositive)
{
    CAreaScaler scaler;
    for (Sizes s : {Sizes{0, 10, 10, 10}, Sizes{10, 10, 10, -1}}) {
        EXPECT_FALSE(scaler.Init(s.sw, s.sh, s.dw, s.dh));
        EXPECT_FALSE(scaler.Ready());
    }
}

}  // namespace
