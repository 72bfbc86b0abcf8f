// The preview: the file's picture drawn through the video overlay into the host's preview window at
// previewRect's place, in an X server of the test's own; nothing drawn there without the preview.
#include <gtest/gtest.h>

#include "movie.h"
#include "playback.h"
#include "testkit.h"
// Xlib's macros clash with GoogleTest's names: it comes last.
#include "xsession.h"

#include <X11/Xutil.h>

namespace {

bool IsRed(unsigned long pixel)
{
    return ((pixel >> 16) & 0xff) > 180 && ((pixel >> 8) & 0xff) < 80 && (pixel & 0xff) < 80;
}

// The colour at (x, y) of a window, as the X server holds it.
unsigned long PixelAt(Display* display, Window window, int x, int y)
{
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
}

class MoviePreview : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.Ready());
        Display* d = session.Dpy();
        panel = XCreateSimpleWindow(d, session.Root(), 0, 0, 400, 300, 0, BlackPixel(d, 0), BlackPixel(d, 0));
        XMapWindow(d, panel);
        XSync(d, False);
        ASSERT_TRUE(testkit::Eventually([&] {
            XWindowAttributes attributes;
            return XGetWindowAttributes(d, panel, &attributes) && attributes.map_state == IsViewable;
        }));
        path = playback::MakeMedia(dir, "red.mp4",
                                   "-f lavfi -i color=c=red:s=160x120:r=25:d=30 " + std::string(playback::kH264));
        ASSERT_FALSE(path.empty());
    }

    // Opens the file with the panel as the preview window, the picture to go at (20, 30).
    void Open(int preview)
    {
        stream.SetAudioFormat(2, 44100);
        StreamParams& p = stream.params;
        p.engine = &recorder;
        p.preview = preview;
        p.previewWindow = panel;
        p.previewRect = StreamRect{20, 30, 400, 300};
        CopyText(p.videoSourceName, Utf8ToUtf16(path).c_str());
        transmitter = std::make_unique<moviesource::CMovieTransmitter>(&p);
    }

    void TearDown() override { transmitter.reset(); }

    xsession::Session session{640, 480, true};
    Window panel = 0;
    sourcehost::TempDir dir;
    std::string path;
    playback::Recorder recorder;
    TestStream stream;
    std::unique_ptr<moviesource::CMovieTransmitter> transmitter;
};

TEST_F(MoviePreview, PictureDrawnIntoThePanelAtItsPlaceAndOwnSize)
{
    Open(1);
    const StreamRect& r = stream.params.previewRect;
    EXPECT_EQ(r.left, 20);
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.width, 160);
    EXPECT_EQ(r.height, 120);
    ASSERT_TRUE(testkit::Eventually([&] { return recorder.VideoFrames() >= 5; }, 60000));
    Display* d = session.Dpy();
    EXPECT_TRUE(testkit::Eventually([&] { return IsRed(PixelAt(d, panel, 100, 90)); }, 60000));
    // Inside the place only: the corners outside it stay as the panel was.
    EXPECT_TRUE(IsRed(PixelAt(d, panel, 21, 31)));
    EXPECT_TRUE(IsRed(PixelAt(d, panel, 178, 148)));
    EXPECT_FALSE(IsRed(PixelAt(d, panel, 10, 10)));
    EXPECT_FALSE(IsRed(PixelAt(d, panel, 190, 160)));
    EXPECT_FALSE(IsRed(PixelAt(d, panel, 350, 250)));
}

TEST_F(MoviePreview, NothingShownWithoutThePreviewWhileTheFileStreams)
{
    Open(0);
    EXPECT_EQ(stream.params.previewRect.width, 160);
    ASSERT_TRUE(testkit::Eventually([&] { return recorder.VideoFrames() >= 25; }, 60000));
    Display* d = session.Dpy();
    for (auto [x, y] : {std::pair{100, 90}, {21, 31}, {0, 0}, {350, 250}})
        EXPECT_FALSE(IsRed(PixelAt(d, panel, x, y))) << x << "," << y;
}

}  // namespace
