// The colour conversion against the formula, computed here on its own: sample values, the chroma
// sampling and flip, padding to a larger picture, and every one of the 2^24 colours.
#include "yuv420.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The formula as written: double precision, the first two products added first, truncation.
int RefY(int r, int g, int b) { return static_cast<int>(0.299 * r + 0.587 * g + 0.114 * b); }
int RefU(int b, int y) { return static_cast<int>((b - y) * 0.565 + 128); }
int RefV(int r, int y) { return static_cast<int>((r - y) * 0.713 + 128); }

struct Picture {
    Picture(int w, int h) : width(w), height(h), cw((w + 1) / 2), ch((h + 1) / 2),
        y(size_t(w) * h, 0xEE), u(size_t(cw) * ch, 0xEE), v(size_t(cw) * ch, 0xEE) {}
    Yuv420Planes Planes() { return {y.data(), width, u.data(), v.data(), cw, width, height}; }
    int Y(int row, int col) const { return y[size_t(row) * width + col]; }
    int U(int row, int col) const { return u[size_t(row) * cw + col]; }
    int V(int row, int col) const { return v[size_t(row) * cw + col]; }
    int width, height, cw, ch;
    std::vector<uint8_t> y, u, v;
};

// A frame of w x h with every pixel the same colour; rows of exactly w * 3 bytes.
std::vector<uint8_t> Solid(int w, int h, int b, int g, int r)
{
    std::vector<uint8_t> frame(size_t(w) * h * 3);
    for (size_t i = 0; i < frame.size(); i += 3) {
        frame[i] = uint8_t(b);
        frame[i + 1] = uint8_t(g);
        frame[i + 2] = uint8_t(r);
    }
    return frame;
}

}  // namespace

TEST(Yuv420, SolidColoursGiveTheDocumentedValues)
{
    struct Case {
        const char* name;
        int b, g, r;
        int y, u, v;
    } cases[] = {
        {"black", 0, 0, 0, 0, 128, 128},
        {"blue", 255, 0, 0, 29, 255, 107},
        {"red", 0, 0, 255, 76, 85, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 45 columns: sixteen-pixel turns, then eight, then the tail one by one.
        auto frame = Solid(45, 6, c.b, c.g, c.r);
        Picture pic(45, 6);
        BgrToYuv420(frame.data(), 45, 6, true, pic.Planes());
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 45; ++j)
                ASSERT_EQ(pic.Y(i, j), c.y) << i << "," << j;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 23; ++j) {
                ASSERT_EQ(pic.U(i, j), c.u);
                ASSERT_EQ(pic.V(i, j), c.v);
            }
    }
}

TEST(Yuv420, ChromaComesFromTheTopLeftPixelOfTheUprightPicture)
{
    // 2 x 2, bottom row first: the upright top-left pixel is the first pixel of the buffer's last row.
    std::vector<uint8_t> frame(12, 0);
    frame[6 + 2] = 255;  // red
    Picture pic(2, 2);
    BgrToYuv420(frame.data(), 2, 2, true, pic.Planes());
    EXPECT_EQ(pic.Y(0, 0), 76);
    EXPECT_EQ(pic.Y(0, 1), 0);
    EXPECT_EQ(pic.Y(1, 0), 0);
    EXPECT_EQ(pic.Y(1, 1), 0);
    EXPECT_EQ(pic.U(0, 0), 85);
    EXPECT_EQ(pic.V(0, 0), 255);

    // Without the flip the buffer's first row is the top row: the red pixel lands bottom-left and
    // the chroma sample comes from a black pixel.
    Picture unflipped(2, 2);
    BgrToYuv420(frame.data(), 2, 2, false, unflipped.Planes());
    EXPECT_EQ(unflipped.Y(1, 0), 76);
    EXPECT_EQ(unflipped.Y(0, 0), 0);
    EXPECT_EQ(unflipped.U(0, 0), 128);
    EXPECT_EQ(unflipped.V(0, 0), 128);
}

TEST(Yuv420, OddSizesAndPaddingRepeatTheLastColumnAndRow)
{
    // A 5 x 3 frame whose every pixel differs, into a 6 x 4 picture (the even size H.264 needs).
    const int w = 5, h = 3;
    std::vector<uint8_t> frame(size_t(w) * h * 3);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(i * 37 + 11);
    auto pixel = [&](int uprightRow, int col) {  // b, g, r of the upright picture
        const uint8_t* p = frame.data() + (size_t(h - 1 - uprightRow) * w + col) * 3;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    Picture pic(6, 4);
    BgrToYuv420(frame.data(), w, h, true, pic.Planes());
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) {
            auto p = pixel(std::min(i, h - 1), std::min(j, w - 1));
            ASSERT_EQ(pic.Y(i, j), RefY(p[2], p[1], p[0])) << i << "," << j;
        }
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            auto p = pixel(std::min(2 * i, h - 1), std::min(2 * j, w - 1));
            int y = RefY(p[2], p[1], p[0]);
            ASSERT_EQ(pic.U(i, j), RefU(p[0], y)) << i << "," << j;
            ASSERT_EQ(pic.V(i, j), RefV(p[2], y)) << i << "," << j;
        }

    // The same frame into a picture of its own odd size: one chroma sample per started block, and
    // nothing written outside the planes (the vectors' sizes are exact, so AddressSanitizer sees any).
    Picture odd(w, h);
    BgrToYuv420(frame.data(), w, h, true, odd.Planes());
    auto p = pixel(2, 4);
    int y = RefY(p[2], p[1], p[0]);
    EXPECT_EQ(odd.U(1, 2), RefU(p[0], y));
    EXPECT_EQ(odd.V(1, 2), RefV(p[2], y));
}

// Every colour once as the top-left pixel of a 2 x 2 block (so every colour gives a chroma sample),
// one frame of 512 x 512 per red value; on each vector path this processor has and on the
// one-by-one path (rows' tails, processors without vectors).
class Yuv420Paths : public testing::TestWithParam<SimdPath> {
protected:
    void TearDown() override { UseYuv420Path(BestSimdPath()); }
};

TEST_P(Yuv420Paths, EveryColourMatchesTheFormula)
{
    if (!UseYuv420Path(GetParam()))
        GTEST_SKIP() << "this processor lacks the path";
    std::printf("conversion path: %s\n", SimdPathName(GetParam()));
    const int w = 512, h = 512;
    std::vector<uint8_t> frame(size_t(w) * h * 3);
    Picture pic(w, h);
    long mismatches = 0;
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                // Block (g, b): rows 2g, 2g+1, columns 2b, 2b+1, all of the colour.
                for (int dy = 0; dy < 2; ++dy) {
                    uint8_t* p = frame.data() + (size_t(2 * g + dy) * w + 2 * b) * 3;
                    p[0] = p[3] = uint8_t(b);
                    p[1] = p[4] = uint8_t(g);
                    p[2] = p[5] = uint8_t(r);
                }
            }
        BgrToYuv420(frame.data(), w, h, false, pic.Planes());
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                int y = RefY(r, g, b);
                bool same = pic.Y(2 * g, 2 * b) == y && pic.Y(2 * g, 2 * b + 1) == y &&
                            pic.Y(2 * g + 1, 2 * b) == y && pic.Y(2 * g + 1, 2 * b + 1) == y &&
                            pic.U(g, b) == RefU(b, y) && pic.V(g, b) == RefV(r, y);
                if (!same && ++mismatches <= 5)
                    ADD_FAILURE() << "colour r=" << r << " g=" << g << " b=" << b << ": Y " << pic.Y(2 * g, 2 * b)
                                  << " U " << pic.U(g, b) << " V " << pic.V(g, b) << ", formula Y " << y;
            }
    }
    EXPECT_EQ(mismatches, 0);
}

static void PrintTo(SimdPath path, std::ostream* os)
{
    *os << SimdPathName(path);
}

INSTANTIATE_TEST_SUITE_P(Yuv420, Yuv420Paths, testing::Values(SimdPath::kAvx512, SimdPath::kAvx2, SimdPath::kScalar),
                         [](const testing::TestParamInfo<SimdPath>& info) { return SimdPathName(info.param); });
