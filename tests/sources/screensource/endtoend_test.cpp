// The screen through the real engine in pull mode, read back by ffprobe and decoded by ffmpeg: the
// whole screen and one window under openbox, each with the cursor visible where the pointer is.
#include <gtest/gtest.h>

#include "sourcehost.h"
// Xlib's macros last: they clash with names in the headers above.
#include "xscene.h"

namespace {

using xscene::Bgr;

const Bgr kBackground{200, 60, 30}, kWindow{40, 180, 60}, kCursor{0, 0, 255};

struct EndToEndCase {
    const char* name;
    bool window;  // grab the managed 320 x 240 window at (100, 80), or the whole screen
};

class ScreenEndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(ScreenEndToEnd, ThePulledStreamDecodesWithTheCursorOnThePointer)
{
    const EndToEndCase c = GetParam();
    xsession::Session x(640, 480, true);
    ASSERT_TRUE(x.Ready()) << "no Xvfb with openbox";
    xscene::SetBackground(x, [](int, int) { return kBackground; });
    // The pointer is over the window in both cases, which shows the test's cursor there: a 24 x 24
    // square with its hot spot at (4, 20).
    Window window = xscene::OpenWindow(x, 100, 80, 320, 240, kWindow, true);
    xscene::SetCursor(x, window, 24, 4, 20, kCursor);
    const xscene::Rect frame = xscene::OuterRect(x, window);
    const int pointerX = frame.left + frame.width / 2, pointerY = frame.top + frame.height - 60;
    xscene::MovePointer(x, pointerX, pointerY);
    const xscene::Rect outer = c.window ? frame : xscene::Rect{0, 0, 640, 480};
    sourcehost::SourceHost host;
    sourcehost::EngineSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.videoBitRate = 2000000;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(settings, &why)) << why;
    host.params().grabWindow = c.window ? window : 0;
    ASSERT_TRUE(host.OpenSource("screensource.so", &why)) << why;
    // The stream keeps the record's size for the screen and takes the frame's for a window.
    EXPECT_EQ(host.params().width, outer.width);
    EXPECT_EQ(host.params().height, outer.height);
    auto viewer = host.Connect();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->WaitForVideoFrames(15));
    host.Stop();

    sourcehost::TempDir dir;
    const std::string flv = dir.File("pulled.flv");
    const auto probe = sourcehost::Probe(viewer->Body(), flv);
    ASSERT_EQ(probe.status, 0) << probe.streams;
    EXPECT_EQ(probe.videoCodec, "h264");
    // The encoder codes whole 2 x 2 blocks: an odd size gains a column or row.
    EXPECT_EQ(probe.width, outer.width + (outer.width & 1));
    EXPECT_EQ(probe.height, outer.height + (outer.height & 1));
    EXPECT_GE(probe.videoFrames, 15u);
    EXPECT_TRUE(probe.complaints.empty()) << probe.complaints.front();

    const auto pictures = sourcehost::DecodeBgr(flv, dir.File("pulled.bgr"));
    const size_t pictureBytes = size_t(probe.width) * probe.height * 3;
    ASSERT_GE(pictures.size(), pictureBytes);
    // The last picture, top row first; the cursor's square spans pointer - (4, 20) .. pointer + (19, 3).
    const uint8_t* last = pictures.data() + pictures.size() - pictureBytes;
    auto at = [&](int px, int py) {
        const uint8_t* p = last + (size_t(py) * probe.width + px) * 3;
        return Bgr{p[0], p[1], p[2]};
    };
    const int cx = pointerX - outer.left, cy = pointerY - outer.top;
    // Lossy coding: well inside the square and well away from it.
    EXPECT_TRUE(xscene::Near(at(cx + 7, cy - 8), kCursor, 40));
    EXPECT_TRUE(xscene::Near(at(cx - 20, cy - 8), kWindow, 40));
    EXPECT_TRUE(xscene::Near(at(cx + 7, cy + 20), kWindow, 40));
    if (!c.window) {
        EXPECT_TRUE(xscene::Near(at(40, 40), kBackground, 40));
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ScreenEndToEnd,
                         ::testing::Values(EndToEndCase{"WholeScreen", false}, EndToEndCase{"OneWindow", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
