// The screen grabber on its own Xvfb: the scaled screen, the window's outer frame, the cursor on its
// hot spot, windows that are gone, and the plug-in's pacing.
#include <gtest/gtest.h>

#include "enginerecorder.h"
#include "testkit.h"
#include "pluginhost.h"
#include "screengrabber.h"
// Xlib's macros last: they clash with names in the headers above.
#include "xscene.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using xscene::At;
using xscene::Bgr;
using xscene::Near;

const Bgr kGrey{64, 64, 64}, kRed{0, 0, 255}, kGreen{0, 200, 0}, kBlue{255, 0, 0};

class ScreenGrabber : public ::testing::Test {
protected:
    void StartX(int width, int height, bool windowManager, const std::vector<std::string>& serverArgs = {})
    {
        x = std::make_unique<xsession::Session>(width, height, windowManager, serverArgs);
        ASSERT_TRUE(x->Ready()) << "no Xvfb";
    }

    void SetRecord(int width, int height, int frameRate, Window window = 0)
    {
        StreamParams& p = stream.params;
        p.width = width;
        p.height = height;
        p.frameRate = frameRate;
        p.grabWindow = window;
        p.engine = &engine;
    }

    // One turn by hand: true when a frame went to the engine.
    static bool Turn(CScreenGrabber& grabber)
    {
        if (!grabber.Capture())
            return false;
        grabber.DrawCursor();
        if (!grabber.GetFrame())
            return false;
        grabber.SendFrame();
        return true;
    }

    // An unmanaged window of one colour at (20, 30) on a grey desktop, the cursor hidden over it,
    // and the record set up to grab it.
    Window PlainWindow(int width, int height, Bgr colour)
    {
        xscene::SetBackground(*x, [](int, int) { return kGrey; });
        Window window = xscene::OpenWindow(*x, 20, 30, width, height, colour, false);
        xscene::SetCursor(*x, window, 16, 0, 0, kRed, false);
        SetRecord(640, 480, 25, window);
        return window;
    }

    std::unique_ptr<xsession::Session> x;
    TestStream stream;
    EngineRecorder engine;
};

TEST_F(ScreenGrabber, ScreenModeScalesTheWholeScreenToTheRecordWithAnAveragingFilter)
{
    StartX(1280, 960, false);
    // Quarters: one-pixel black and white checks (only averaging makes them grey), red, green, blue.
    xscene::SetBackground(*x, [](int px, int py) {
        if (py < 480)
            return px < 640 ? (((px + py) & 1) ? Bgr{255, 255, 255} : Bgr{0, 0, 0}) : kRed;
        return px < 640 ? kGreen : kBlue;
    });
    xscene::SetCursor(*x, x->Root(), 16, 0, 0, kRed, false);
    SetRecord(320, 240, 25);

    CScreenGrabber grabber(&stream.params);
    ASSERT_TRUE(Turn(grabber));
    EXPECT_EQ(stream.params.width, 320);
    EXPECT_EQ(stream.params.height, 240);
    EXPECT_EQ(engine.videoFormats, 0);
    ASSERT_EQ(engine.video.size(), 1u);
    ASSERT_EQ(engine.video[0].bytes.size(), size_t(320 * 240 * 3));
    const uint8_t* frame = engine.video[0].bytes.data();
    for (int py = 0; py < 240; py += 7)
        for (int px = 0; px < 320; px += 7) {
            if (px / 8 == 19 || py / 8 == 14)
                continue;  // the columns and rows where quarters meet
            Bgr want = py < 120 ? (px < 160 ? Bgr{128, 128, 128} : kRed) : (px < 160 ? kGreen : kBlue);
            ASSERT_TRUE(Near(At(frame, 320, 240, px, py), want, 1)) << "at " << px << "," << py;
        }
    EXPECT_TRUE(stream.status.Texts().empty());
}

TEST_F(ScreenGrabber, ScreenModeGrabsThePrimaryMonitorOrTheWholeRootWithoutRandR)
{
    struct Case {
        const char* name;
        bool randr;
        int width, height, originX;  // what is grabbed, 1:1 into a record of its size
    } cases[] = {
        {"the primary of two side by side", true, 640, 480, 640},
        {"no RandR", false, 1280, 480, 0},
    };
    auto background = [](int px, int py) { return Bgr{uint8_t(px), uint8_t(py), uint8_t(64 + px / 256 * 40)}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartX(1280, 480, false, c.randr ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "RANDR"});
        if (c.randr) {
            // Two monitors on one root, the right one primary.
            for (int left : {0, 640}) {
                XRRMonitorInfo* monitor = XRRAllocateMonitor(x->Dpy(), 0);
                monitor->name = XInternAtom(x->Dpy(), left ? "RIGHT" : "LEFT", False);
                monitor->primary = left != 0;
                monitor->x = left;
                monitor->width = 640;
                monitor->height = 480;
                monitor->mwidth = 170;
                monitor->mheight = 127;
                XRRSetMonitor(x->Dpy(), x->Root(), monitor);
                XRRFreeMonitors(monitor);
            }
            XSync(x->Dpy(), False);
        }
        xscene::SetBackground(*x, background);
        xscene::SetCursor(*x, x->Root(), 16, 0, 0, kRed);
        xscene::MovePointer(*x, 700, 100);
        SetRecord(c.width, c.height, 25);

        CScreenGrabber grabber(&stream.params);
        ASSERT_EQ(grabber.sourceWidth, c.width);
        ASSERT_EQ(grabber.sourceHeight, c.height);
        ASSERT_TRUE(Turn(grabber));
        for (int py = 0; py < c.height; ++py)
            for (int px = 0; px < c.width; ++px) {
                const int rx = c.originX + px;
                const bool cursor = rx >= 700 && rx < 716 && py >= 100 && py < 116;
                ASSERT_TRUE(Near(At(grabber.Frame(), c.width, c.height, px, py), cursor ? kRed : background(rx, py), 0))
                    << "at " << px << "," << py;
            }
        EXPECT_TRUE(stream.status.Texts().empty());
    }
}

TEST_F(ScreenGrabber, AServerWithoutSharedMemoryIsCopiedThroughTheConnection)
{
    StartX(640, 480, false, {"-extension", "MIT-SHM"});
    xscene::SetBackground(*x, [](int px, int py) { return Bgr{uint8_t(px), uint8_t(py), uint8_t(px ^ py)}; });
    xscene::SetCursor(*x, x->Root(), 16, 0, 0, kRed, false);
    SetRecord(640, 480, 25);

    CScreenGrabber grabber(&stream.params);
    ASSERT_TRUE(Turn(grabber));
    for (int py = 0; py < 480; ++py)
        for (int px = 0; px < 640; ++px)
            ASSERT_TRUE(Near(At(grabber.Frame(), 640, 480, px, py), Bgr{uint8_t(px), uint8_t(py), uint8_t(px ^ py)}, 0))
                << "at " << px << "," << py;
}

struct CursorCase {
    const char* name;
    int screenWidth, screenHeight;
    int recordWidth, recordHeight;
    bool window;     // grab an unmanaged 300 x 200 window at (100, 50) instead of the screen
    bool visible;
    int pointerX, pointerY;        // on the screen
    int squareLeft, squareTop;     // where the cursor's 16 x 16 square must land in the frame
    int scale;                     // screen pixels per frame pixel
};

class ScreenCursor : public ScreenGrabber, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(ScreenCursor, TheCursorImageIsDrawnWithItsHotSpotOnThePointer)
{
    const CursorCase c = GetParam();
    StartX(c.screenWidth, c.screenHeight, false);
    xscene::SetBackground(*x, [](int, int) { return kGrey; });
    Window window = 0;
    if (c.window)
        window = xscene::OpenWindow(*x, 100, 50, 300, 200, kGrey, false);
    // Hot spot at (3, 11) of the square: the square spans pointer - (3, 11) .. pointer + (12, 4).
    xscene::SetCursor(*x, window ? window : x->Root(), 16, 3, 11, kRed, c.visible);
    xscene::MovePointer(*x, c.pointerX, c.pointerY);
    SetRecord(c.recordWidth, c.recordHeight, 25, window);

    CScreenGrabber grabber(&stream.params);
    ASSERT_TRUE(Turn(grabber));
    const int w = stream.params.width, h = stream.params.height;
    const uint8_t* frame = grabber.Frame();
    if (!c.visible) {
        for (int py = 0; py < h; ++py)
            for (int px = 0; px < w; ++px)
                ASSERT_TRUE(Near(At(frame, w, h, px, py), kGrey, 0)) << "at " << px << "," << py;
        return;
    }
    const int size = 16 / c.scale, l = c.squareLeft, t = c.squareTop;
    // Inside, at every corner; outside, a pixel beyond each edge; what lies off the picture is cut.
    auto shown = [&](int px, int py) { return px >= 0 && py >= 0 && px < w && py < h; };
    for (auto [px, py] : {std::pair{l, t}, {l + size - 1, t}, {l, t + size - 1}, {l + size - 1, t + size - 1}})
        if (shown(px, py)) {
            EXPECT_TRUE(Near(At(frame, w, h, px, py), kRed, 0)) << "inside at " << px << "," << py;
        }
    for (auto [px, py] : {std::pair{l - 1, t + 4}, {l + size, t + 4}, {l + 4, t - 1}, {l + 4, t + size}})
        if (shown(px, py)) {
            EXPECT_TRUE(Near(At(frame, w, h, px, py), kGrey, 0)) << "outside at " << px << "," << py;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScreenCursor,
    ::testing::Values(CursorCase{"Screen", 640, 480, 640, 480, false, true, 500, 400, 497, 389, 1},
                      // Drawn before scaling: the square halves with the picture.
                      CursorCase{"ScaledScreen", 1280, 960, 640, 480, false, true, 503, 403, 250, 196, 2},
                      // Window coordinates: pointer (250, 150) is (150, 100) in the window.
                      CursorCase{"Window", 640, 480, 640, 480, true, true, 250, 150, 147, 89, 1},
                      // Over the picture's edges: cut off on either side.
                      CursorCase{"TopLeftCorner", 640, 480, 640, 480, false, true, 1, 2, -2, -9, 1},
                      CursorCase{"BottomRightCorner", 640, 480, 640, 480, false, true, 639, 479, 636, 468, 1},
                      CursorCase{"Hidden", 640, 480, 640, 480, false, false, 500, 400, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenGrabber, WindowModeGrabsTheOuterFrameAtItsSizeAndTellsTheEngineFirst)
{
    StartX(640, 480, true);
    xscene::SetBackground(*x, [](int, int) { return kGrey; });
    Window window = xscene::OpenWindow(*x, 50, 60, 300, 200, kGreen, true);
    const xscene::Rect outer = xscene::OuterRect(*x, window);
    // The window manager's title bar makes the frame larger than the window.
    ASSERT_GT(outer.height, 200);
    ASSERT_GE(outer.width, 300);
    xscene::MovePointer(*x, 0, 0);
    SetRecord(640, 480, 25, window);

    CScreenGrabber grabber(&stream.params);
    // Before any frame, on the thread that opened it.
    EXPECT_EQ(engine.videoFormats, 1);
    EXPECT_EQ(engine.VideoCount(), 0u);
    EXPECT_EQ(stream.params.width, outer.width);
    EXPECT_EQ(stream.params.height, outer.height);

    ASSERT_TRUE(Turn(grabber));
    ASSERT_EQ(engine.video[0].bytes.size(), size_t(outer.width) * outer.height * 3);
    const uint8_t* frame = engine.video[0].bytes.data();
    // The window's own area is at the bottom of the frame; the title bar above it is not the window.
    EXPECT_TRUE(Near(At(frame, outer.width, outer.height, outer.width / 2, outer.height - 20), kGreen, 0));
    EXPECT_FALSE(Near(At(frame, outer.width, outer.height, outer.width / 2, 2), kGreen, 0));
    EXPECT_TRUE(stream.status.Texts().empty());

    // Moved after the start: still that window, at its new place.
    XMoveWindow(x->Dpy(), window, 200, 150);
    XSync(x->Dpy(), False);
    ASSERT_TRUE(testkit::Eventually([&] { return xscene::OuterRect(*x, window).left != outer.left; }));
    ASSERT_TRUE(Turn(grabber));
    EXPECT_TRUE(Near(At(grabber.Frame(), outer.width, outer.height, outer.width / 2, outer.height - 20), kGreen, 0));
}

// A window dragged partly past the screen's edges while it is grabbed: X copies only what is on the
// screen, yet the frames must keep coming at the size the engine was told.
struct OffScreenCase {
    const char* name;
    bool sharedMemory;
    int moveLeft, moveTop;  // where the window is asked to go
};

class WindowOffScreen : public ScreenGrabber, public ::testing::WithParamInterface<OffScreenCase> {};

TEST_P(WindowOffScreen, ThePartOnTheScreenIsInItsPlaceAndTheRestIsBlack)
{
    const OffScreenCase c = GetParam();
    const int screenWidth = 640, screenHeight = 480, clientWidth = 300, clientHeight = 200;
    StartX(screenWidth, screenHeight, true,
           c.sharedMemory ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    xscene::SetBackground(*x, [](int, int) { return kGrey; });
    xscene::SetCursor(*x, x->Root(), 16, 0, 0, kRed, false);
    Window window = xscene::OpenWindow(*x, 50, 60, clientWidth, clientHeight, kGreen, true);
    // Hot spot at (3, 11) of the square, as over the window.
    xscene::SetCursor(*x, window, 16, 3, 11, kRed);
    xscene::MovePointer(*x, 0, 0);
    SetRecord(640, 480, 25, window);

    CScreenGrabber grabber(&stream.params);
    const xscene::Rect outer = xscene::OuterRect(*x, window);
    const int w = outer.width, h = outer.height;
    ASSERT_TRUE(Turn(grabber));

    XMoveWindow(x->Dpy(), window, c.moveLeft, c.moveTop);
    XSync(x->Dpy(), False);
    ASSERT_TRUE(testkit::Eventually([&] { return xscene::OuterRect(*x, window).left != outer.left; }));
    const xscene::Rect moved = xscene::OuterRect(*x, window);
    ASSERT_EQ(moved.width, w);
    ASSERT_EQ(moved.height, h);
    ASSERT_TRUE(moved.left < 0 || moved.top < 0 || moved.left + w > screenWidth || moved.top + h > screenHeight)
        << "the window manager kept the window on the screen";
    // The pointer in the middle of the window's part on the screen.
    const auto [clientLeft, clientTop] = xscene::RootPosition(*x, window);
    const int pointerX = (std::max(clientLeft, 0) + std::min(clientLeft + clientWidth, screenWidth)) / 2;
    const int pointerY = (std::max(clientTop, 0) + std::min(clientTop + clientHeight, screenHeight)) / 2;
    xscene::MovePointer(*x, pointerX, pointerY);

    for (int turn = 0; turn < 3; ++turn)
        ASSERT_TRUE(Turn(grabber)) << "turn " << turn;
    ASSERT_EQ(engine.video.size(), 4u);
    for (const auto& frame : engine.video)
        ASSERT_EQ(frame.bytes.size(), size_t(w) * h * 3);
    EXPECT_EQ(engine.videoFormats, 1);
    EXPECT_EQ(stream.params.width, w);
    EXPECT_EQ(stream.params.height, h);

    const uint8_t* frame = engine.video.back().bytes.data();
    int black = 0, green = 0;
    for (int py = 0; py < h; ++py)
        for (int px = 0; px < w; ++px) {
            const int rx = moved.left + px, ry = moved.top + py;
            const Bgr got = At(frame, w, h, px, py);
            if (rx < 0 || ry < 0 || rx >= screenWidth || ry >= screenHeight) {
                ASSERT_TRUE(Near(got, Bgr{0, 0, 0}, 0)) << "off the screen at " << px << "," << py;
                ++black;
            } else if (rx >= pointerX - 3 && rx < pointerX + 13 && ry >= pointerY - 11 && ry < pointerY + 5) {
                ASSERT_TRUE(Near(got, kRed, 0)) << "cursor at " << px << "," << py;
            } else if (rx >= clientLeft && rx < clientLeft + clientWidth && ry >= clientTop &&
                       ry < clientTop + clientHeight) {
                ASSERT_TRUE(Near(got, kGreen, 0)) << "window at " << px << "," << py;
                ++green;
            }
        }
    EXPECT_GT(black, 0);
    EXPECT_GT(green, 0);
    EXPECT_TRUE(stream.status.Texts().empty());

    // Back on the screen: the whole frame again.
    XMoveWindow(x->Dpy(), window, 50, 60);
    XSync(x->Dpy(), False);
    ASSERT_TRUE(testkit::Eventually([&] { return xscene::OuterRect(*x, window).left != moved.left; }));
    const xscene::Rect back = xscene::OuterRect(*x, window);
    ASSERT_TRUE(back.left >= 0 && back.top >= 0 && back.left + w <= screenWidth && back.top + h <= screenHeight);
    xscene::MovePointer(*x, 0, 0);
    ASSERT_TRUE(Turn(grabber));
    const auto [backLeft, backTop] = xscene::RootPosition(*x, window);
    for (int py = backTop - back.top; py < backTop - back.top + clientHeight; ++py)
        for (int px = backLeft - back.left; px < backLeft - back.left + clientWidth; ++px)
            ASSERT_TRUE(Near(At(grabber.Frame(), w, h, px, py), kGreen, 0)) << "back at " << px << "," << py;

    // Minimized where it is: nothing of the desktop behind it goes out as the window.
    XIconifyWindow(x->Dpy(), window, DefaultScreen(x->Dpy()));
    XSync(x->Dpy(), False);
    ASSERT_TRUE(testkit::Eventually([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(x->Dpy(), window, &a) && a.map_state != IsViewable;
    }));
    // The window manager may shrink the frame on its way out (an animation): what is left of it
    // still comes, the rest black, until the frame is gone too.
    EXPECT_TRUE(testkit::Eventually([&] {
        const size_t sent = engine.video.size();
        if (!Turn(grabber))
            return true;
        for (int py = 0; py < h; ++py)
            for (int px = 0; px < w; ++px)
                EXPECT_FALSE(Near(At(engine.video[sent].bytes.data(), w, h, px, py), kGrey, 0)) << px << "," << py;
        return false;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, WindowOffScreen,
    ::testing::Values(OffScreenCase{"RightAndBottom", true, 500, 380}, OffScreenCase{"LeftAndTop", true, -120, -90},
                      OffScreenCase{"RightAndBottomWithoutSharedMemory", false, 500, 380},
                      OffScreenCase{"LeftAndTopWithoutSharedMemory", false, -120, -90}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenGrabber, AWindowWhollyOffTheScreenSendsBlackWhileItIsShown)
{
    StartX(640, 480, false);
    xscene::SetBackground(*x, [](int, int) { return kGrey; });
    Window window = xscene::OpenWindow(*x, 20, 30, 120, 80, kGreen, false);
    xscene::SetCursor(*x, window, 16, 0, 0, kRed, false);
    SetRecord(640, 480, 25, window);

    CScreenGrabber grabber(&stream.params);
    ASSERT_TRUE(Turn(grabber));
    XMoveWindow(x->Dpy(), window, 700, -200);
    XSync(x->Dpy(), False);
    ASSERT_TRUE(Turn(grabber));
    ASSERT_EQ(engine.video.back().bytes.size(), size_t(120 * 80 * 3));
    for (uint8_t byte : engine.video.back().bytes)
        ASSERT_EQ(byte, 0);

    XUnmapWindow(x->Dpy(), window);
    XSync(x->Dpy(), False);
    EXPECT_FALSE(Turn(grabber));
    EXPECT_EQ(engine.video.size(), 2u);
}

class WindowResized : public ScreenGrabber, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowResized, FramesKeepTheStartingSizeWithBlackWhereTheWindowNoLongerReaches)
{
    StartX(640, 480, false, GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    const Bgr colour{10, 120, 230};
    Window window = PlainWindow(301, 203, colour);
    CScreenGrabber grabber(&stream.params);
    ASSERT_EQ(stream.params.width, 301);
    ASSERT_EQ(stream.params.height, 203);
    ASSERT_TRUE(Turn(grabber));

    struct Case {
        int width, height;  // the window's size now
    } cases[] = {{250, 150}, {400, 300}, {250, 150}, {301, 203}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        XResizeWindow(x->Dpy(), window, unsigned(c.width), unsigned(c.height));
        XSync(x->Dpy(), False);
        const size_t before = engine.video.size();
        ASSERT_TRUE(Turn(grabber));
        ASSERT_EQ(engine.video.size(), before + 1);
        ASSERT_EQ(engine.video.back().bytes.size(), size_t(301 * 203 * 3));
        const uint8_t* frame = engine.video.back().bytes.data();
        for (int py = 0; py < 203; ++py)
            for (int px = 0; px < 301; ++px) {
                const Bgr expected = px < c.width && py < c.height ? colour : Bgr{0, 0, 0};
                ASSERT_TRUE(Near(At(frame, 301, 203, px, py), expected, 0)) << "at " << px << "," << py;
            }
    }
    EXPECT_EQ(engine.videoFormats, 1);
    EXPECT_TRUE(stream.status.Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Copies, WindowResized, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "WithoutSharedMemory"; });

TEST_F(ScreenGrabber, AWindowWhoseRowsAreNotWholeWordsIsHandedOnWithPackedRows)
{
    StartX(640, 480, false);
    // 301 pixels: 903 bytes a row. Padded rows would shift every row by one more byte than the last,
    // which mixes up the channels of a colour whose three bytes all differ.
    const Bgr colour{10, 120, 230};
    PlainWindow(301, 41, colour);

    CScreenGrabber grabber(&stream.params);
    ASSERT_EQ(stream.params.width, 301);
    ASSERT_EQ(stream.params.height, 41);
    ASSERT_TRUE(Turn(grabber));
    const auto& bytes = engine.video[0].bytes;
    ASSERT_EQ(bytes.size(), size_t(903 * 41));
    for (size_t i = 0; i < bytes.size(); i += 3)
        ASSERT_TRUE(bytes[i] == colour.b && bytes[i + 1] == colour.g && bytes[i + 2] == colour.r) << "at byte " << i;
}

// ---- the plug-in as the program loads it: its own thread, pacing, windows that go away ----

class ScreenPlugin : public ScreenGrabber {
protected:
    void Open() { plugin.Open(&stream.params); }
    void Close() { plugin.Close(&stream.params); }
    LoadedPlugin plugin{"screensource.so"};
};

TEST_F(ScreenPlugin, AWindowThatIsGoneReportsTheSystemTextAndSendsNothing)
{
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    StartX(640, 480, true);
    Window window = xscene::OpenWindow(*x, 50, 60, 300, 200, kGreen, true);
    XDestroyWindow(x->Dpy(), window);
    XSync(x->Dpy(), False);
    SetRecord(320, 240, 30, window);

    Open();
    EXPECT_NE(stream.params.videoCallback, nullptr);
    EXPECT_EQ(stream.status.Texts(), std::vector<std::string>{"BadWindow (invalid Window parameter)"});
    EXPECT_EQ(stream.params.width, 320);
    EXPECT_EQ(stream.params.height, 240);
    EXPECT_EQ(engine.videoFormats, 0);
    // Turns keep coming and fail quietly.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Close();
    EXPECT_EQ(engine.VideoCount(), 0u);
    EXPECT_EQ(stream.status.Texts().size(), 1u);
    EXPECT_EQ(stream.params.videoCallback, nullptr);
}

TEST_F(ScreenPlugin, AWindowClosedWhileItIsGrabbedEndsTheFramesAndNothingElse)
{
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    StartX(640, 480, true);
    Window window = xscene::OpenWindow(*x, 50, 60, 300, 200, kGreen, true);
    SetRecord(320, 240, 30, window);

    Open();
    ASSERT_TRUE(testkit::Eventually([&] { return engine.VideoCount() >= 3; }, 60000));
    XDestroyWindow(x->Dpy(), window);
    XSync(x->Dpy(), False);
    // The X errors of the requests on the gone window must not end the process. A turn that had its
    // copy before the window went may still deliver; none after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t frames = engine.VideoCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(engine.VideoCount(), frames);
    Close();
    EXPECT_TRUE(stream.status.Texts().empty());
}

TEST_F(ScreenGrabber, StreamsStartedAndStoppedAgainLoadTheLibraryAfreshEachTime)
{
    StartX(640, 480, false);
    Window gone = xscene::OpenWindow(*x, 10, 10, 50, 50, kGreen, false);
    XDestroyWindow(x->Dpy(), gone);
    XSync(x->Dpy(), False);
    const XErrorHandler original = XSetErrorHandler(nullptr);
    XSetErrorHandler(original);
    // As the program does at every start and stop: load, open, close, unload; the error handler
    // must be handed back each time, or the next X error would call into an unloaded library.
    for (int round = 0; round < 3; ++round) {
        LoadedPlugin plugin("screensource.so");
        ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
        SetRecord(160, 120, 30, round == 1 ? gone : 0);
        const size_t before = engine.VideoCount();
        plugin.Open(&stream.params);
        // The screen's rounds run until a frame has come; the gone window's has reported already.
        if (round != 1) {
            EXPECT_TRUE(testkit::Eventually([&] { return engine.VideoCount() > before; }, 60000));
        }
        plugin.Close(&stream.params);
    }
    EXPECT_EQ(stream.status.Texts(), std::vector<std::string>{"BadWindow (invalid Window parameter)"});
    // The handler in place is the one from before the first load.
    XErrorHandler now = XSetErrorHandler(original);
    EXPECT_EQ(now, original);
}

TEST_F(ScreenPlugin, AtOneFrameASecondTheFirstFrameComesAfterAWholePeriod)
{
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    StartX(640, 480, false);
    SetRecord(160, 120, 1);

    Open();
    // The worker waits out the period before its first turn: nothing can come sooner.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(engine.VideoCount(), 0u);
    EXPECT_TRUE(testkit::Eventually([&] { return engine.VideoCount() >= 1; }, 60000));
    Close();
    ASSERT_GE(engine.VideoCount(), 1u);
    EXPECT_EQ(engine.video[0].bytes.size(), size_t(160 * 120 * 3));
}

TEST_F(ScreenPlugin, WithoutAnXServerItReportsAndSendsNothing)
{
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    unsetenv("DISPLAY");
    SetRecord(160, 120, 30);
    Open();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Close();
    // The connection's own failure text.
    ASSERT_EQ(stream.status.Texts().size(), 1u);
    EXPECT_FALSE(stream.status.Texts()[0].empty());
    EXPECT_EQ(engine.VideoCount(), 0u);
}

}  // namespace
