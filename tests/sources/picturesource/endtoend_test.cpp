// A picture made by ImageMagick, through picturesource.so and the real engine in pull mode; ffprobe
// and ffmpeg read what a viewer got.
#include "sourcehost.h"

#include <gtest/gtest.h>

#include <cstdlib>

using sourcehost::Shell;

// A 160x120 picture is opened over an engine set to 320x240, so both the record and the viewer's
// stream must show the picture's size rather than the page's. The stream the viewer pulled is
// checked first as a container by Probe, then as decoded pixels by DecodeBgr, which reads the file
// named in the Probe call and so has to come after it.
TEST(PictureEndToEnd, AViewerDecodesThePictureAtItsOwnSizeTheRightWayUp)
{
    sourcehost::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // Quadrants: red, blue above; green, white below.
    std::string picture = dir.File("quadrants.png"), output;
    // +append joins side by side and -append stacks, giving 160x120 with four different corners,
    // so a flip or mirroring moves a colour.
    ASSERT_EQ(Shell("convert \\( -size 80x60 xc:'rgb(255,0,0)' -size 80x60 xc:'rgb(0,0,255)' +append \\) "
                    "\\( -size 80x60 xc:'rgb(0,255,0)' -size 80x60 xc:'rgb(255,255,255)' +append \\) -append " +
                    picture, &output), 0) << output;

    sourcehost::SourceHost host;
    sourcehost::EngineSettings settings;  // the page's 320 x 240
    settings.frameRate = 10;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(settings, &why)) << why;
    host.SetVideoSourceName(picture);
    ASSERT_TRUE(host.OpenSource("picturesource.so", &why)) << why;
    EXPECT_EQ(host.params().width, 160);
    EXPECT_EQ(host.params().height, 120);
    EXPECT_EQ(host.params().status, 1);

    auto viewer = host.Connect();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->WaitForVideoFrames(8)) << host.stream.status.Last();
    auto body = viewer->Body();
    host.Stop();

    auto probe = sourcehost::Probe(body, dir.File("pulled.flv"));
    EXPECT_EQ(probe.status, 0) << probe.streams;
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.width, 160);
    EXPECT_EQ(probe.height, 120);
    EXPECT_GE(probe.videoFrames, 8u);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(probe.complaints.empty()) << probe.complaints.front();

    auto pictures = sourcehost::DecodeBgr(dir.File("pulled.flv"), dir.File("pulled.bgr"));
    const size_t frameBytes = 160 * 120 * 3;
    ASSERT_GE(pictures.size(), frameBytes);
    // The division drops an incomplete last picture. With 8 pictures of 57600 bytes, the last
    // starts at 7 * 57600 = 403200. The size check above keeps the subtraction from wrapping below
    // zero.
    const uint8_t* last = pictures.data() + (pictures.size() / frameBytes - 1) * frameBytes;
    // Each spot is the centre of a quadrant, away from edges that compression blurs. The tolerance
    // of 40 below allows for lossy colour.
    struct {
        int x, y;
        int b, g, r;
    } spots[] = {{40, 30, 0, 0, 255}, {120, 30, 255, 0, 0}, {40, 90, 0, 255, 0}, {120, 90, 255, 255, 255}};
    for (auto s : spots) {
        const uint8_t* px = last + (size_t(s.y) * 160 + s.x) * 3;
        SCOPED_TRACE(testing::Message() << "at " << s.x << "," << s.y);
        EXPECT_NEAR(px[0], s.b, 40);
        EXPECT_NEAR(px[1], s.g, 40);
        EXPECT_NEAR(px[2], s.r, 40);
    }
}
