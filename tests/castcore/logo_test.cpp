// The logo's placement in the four corners and its drawing into bottom-up frames.
#include "logo.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A logo of w x h whose pixels encode their own position, with a key colour in some of them.
struct TestLogo : CLogo {
    TestLogo(int w, int h, int corner, int isOpaque)
    {
        width = w;
        height = h;
        position = corner;
        opaque = isOpaque;
        pixels = new uint32_t[size_t(w) * h];
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j)
                pixels[i * w + j] = 0x00010000u * uint32_t(i + 1) + 0x100u * uint32_t(j + 1) + 0x40u;
        keyColor = pixels[0];
        status = 0;
    }
};

struct Frame {
    Frame(int w, int h) : w(w), h(h), bytes(size_t(w) * h * 3, 0x11) {}
    // The pixel at upright row r, column c as 0x00RRGGBB.
    uint32_t At(int r, int c) const
    {
        const uint8_t* p = bytes.data() + (size_t(h - 1 - r) * w + c) * 3;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
    int w, h;
    std::vector<uint8_t> bytes;
};

constexpr uint32_t kBackground = 0x111111;

}  // namespace

TEST(Logo, CornersPlaceTheLogoWithAnEightPixelMargin)
{
    struct Case {
        int position, frameW, frameH, logoW, logoH;
        int x, y;
        bool fits;
    } cases[] = {
        {0, 320, 240, 64, 64, 8, 8, true},
        {1, 320, 240, 64, 64, 248, 8, true},
        {2, 320, 240, 64, 64, 8, 168, true},
        {3, 320, 240, 64, 64, 248, 168, true},
        {2, 100, 72, 64, 64, 8, 0, true},     // exactly logo height + 8 rows: flush with the top
        {0, 60, 60, 64, 64, 8, 8, false},
        {1, 60, 60, 64, 64, -12, 8, false},
        {3, 60, 60, 64, 64, -12, -12, false},
        {7, 320, 240, 64, 64, 8, 8, true},    // another value keeps x and y
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << " in " << c.frameW << "x" << c.frameH);
        TestLogo logo(c.logoW, c.logoH, c.position, 1);
        EXPECT_EQ(logo.Place(c.frameW, c.frameH), c.fits);
        EXPECT_EQ(logo.x, c.x);
        EXPECT_EQ(logo.y, c.y);
    }
}

TEST(Logo, DrawsIntoTheUprightPictureOfABottomUpFrame)
{
    TestLogo logo(64, 64, 3, 1);
    Frame frame(320, 240);
    logo.Draw(frame.bytes.data(), 320, 240);
    // Rows 168 to 231 and columns 248 to 311, with 8 pixels left to the right and below.
    EXPECT_EQ(frame.At(168, 248), logo.pixels[0] & 0xffffff);
    EXPECT_EQ(frame.At(231, 311), logo.pixels[63 * 64 + 63] & 0xffffff);
    EXPECT_EQ(frame.At(167, 248), kBackground);
    EXPECT_EQ(frame.At(232, 248), kBackground);
    EXPECT_EQ(frame.At(168, 247), kBackground);
    EXPECT_EQ(frame.At(168, 312), kBackground);

    // Position 0: the logo's top-left pixel on upright row 8, column 8, which is buffer row H - 9.
    TestLogo topLeft(4, 4, 0, 1);
    Frame small(40, 30);
    topLeft.Draw(small.bytes.data(), 40, 30);
    const uint8_t* p = small.bytes.data() + (size_t(30 - 9) * 40 + 8) * 3;
    EXPECT_EQ(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16, topLeft.pixels[0] & 0xffffff);

    // Flush with the frame's top: the logo's top row is the buffer's last row, nothing beyond it.
    TestLogo flush(4, 4, 2, 1);
    Frame tight(20, 12);
    flush.Draw(tight.bytes.data(), 20, 12);
    EXPECT_EQ(flush.y, 0);
    EXPECT_EQ(tight.At(0, 8), flush.pixels[0] & 0xffffff);
}

TEST(Logo, TransparentModeLeavesKeyColouredPixelsOut)
{
    TestLogo logo(4, 4, 0, 0);
    // The key colour again elsewhere, with a different fourth byte: still transparent.
    logo.pixels[5] = (logo.keyColor & 0xffffff) | 0xAB000000u;
    Frame frame(40, 30);
    logo.Draw(frame.bytes.data(), 40, 30);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            bool key = (i == 0 && j == 0) || (i == 1 && j == 1);
            EXPECT_EQ(frame.At(8 + i, 8 + j), key ? kBackground : logo.pixels[i * 4 + j] & 0xffffff) << i << "," << j;
        }
    EXPECT_TRUE(logo.IsKeyColor(logo.keyColor | 0xff000000u));
    EXPECT_FALSE(logo.IsKeyColor(logo.keyColor ^ 0x000100u));

    // Opaque: the whole rectangle, key-coloured pixels included.
    logo.opaque = 1;
    Frame opaque(40, 30);
    logo.Draw(opaque.bytes.data(), 40, 30);
    EXPECT_EQ(opaque.At(8, 8), logo.keyColor & 0xffffff);
    EXPECT_EQ(opaque.At(9, 9), logo.keyColor & 0xffffff);
}

TEST(Logo, NoPictureOrNoRoomLeavesTheFrameAlone)
{
    TestLogo logo(64, 64, 0, 1);
    Frame small(60, 60);
    for (int corner = 0; corner < 4; ++corner) {
        logo.position = corner;
        logo.Draw(small.bytes.data(), 60, 60);
    }
    EXPECT_EQ(small.bytes, std::vector<uint8_t>(small.bytes.size(), 0x11));

    TestLogo unusable(4, 4, 0, 1);
    unusable.status = CLogo::kNoPicture;
    Frame frame(40, 30);
    unusable.Draw(frame.bytes.data(), 40, 30);
    EXPECT_EQ(frame.bytes, std::vector<uint8_t>(frame.bytes.size(), 0x11));

    CLogo fresh;
    EXPECT_EQ(fresh.status, CLogo::kNoPicture);
    EXPECT_EQ(fresh.x, 8);
    EXPECT_EQ(fresh.y, 8);
}
