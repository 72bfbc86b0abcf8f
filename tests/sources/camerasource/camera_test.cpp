// The camera plug-in against a network camera served on loopback at test time (HTTP MJPEG made of
// JPEG pictures that ffmpeg writes): what reaches the engine, what castcore streams, and the lines
// that cannot be opened.
#include "camera.h"
#include "enginerecorder.h"
#include "mjpegserver.h"
#include "pooledthreads.h"
#include "rtspcamera.h"
#include "sourcehost.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using sourcehost::Shell;
using sourcehost::TempDir;

// A 320x240 picture, red in its top half and blue in its bottom half: shows whether the rows reach
// the engine bottom-up and the bytes in blue, green, red order.
std::string MakeCameraPicture(const TempDir& dir)
{
    std::string path = dir.File("camera.jpg");
    std::string out;
    int status = Shell("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=320x120 "
                       "-vf pad=320:240:0:0:blue -frames:v 1 -q:v 2 " + path, &out);
    return status == 0 ? path : std::string();
}

struct Rgb {
    int r, g, b;
};

// The pixel at (x, y), y counted from the top, of a bottom-up BGR picture of width x height.
Rgb BottomUpPixel(const std::vector<uint8_t>& frame, int width, int height, int x, int y)
{
    const uint8_t* p = frame.data() + (size_t(height - 1 - y) * width + x) * 3;
    return {p[2], p[1], p[0]};
}

bool IsRed(Rgb c) { return c.r > 180 && c.g < 80 && c.b < 80; }
bool IsBlue(Rgb c) { return c.b > 180 && c.r < 80 && c.g < 80; }

void SetLine(StreamParams& params, const std::string& line)
{
    CopyText(params.videoSourceName, Utf8ToUtf16(line).c_str());
}

class CameraPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        plugin = std::make_unique<LoadedPlugin>("camerasource.so");
        ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
        stream.params.engine = &engine;
        stream.params.width = 176;
        stream.params.height = 144;
        stream.params.frameRate = 10;
        stream.params.haveVideo = 1;
    }
    void TearDown() override
    {
        if (plugin)
            plugin->Close(&stream.params);
    }

    TestStream stream;
    EngineRecorder engine;
    std::unique_ptr<LoadedPlugin> plugin;
};

TEST_F(CameraPlugin, PicturesReachTheEngineAtTheStreamSizeBottomUpInBgr)
{
    TempDir dir;
    std::string picture = MakeCameraPicture(dir);
    ASSERT_FALSE(picture.empty());
    MjpegServer camera({picture}, 40);
    ASSERT_TRUE(camera.Serving());
    SetLine(stream.params, "  " + camera.Url() + " \r");  // blanks around the address are not part of it

    plugin->Open(&stream.params);
    ASSERT_TRUE(testkit::Eventually([&] { return engine.VideoCount() >= 5; }, 60000)) << stream.status.Last();
    EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();

    std::lock_guard<std::mutex> lock(engine.mutex);
    const std::vector<uint8_t>& frame = engine.video.back().bytes;
    ASSERT_EQ(frame.size(), size_t(176 * 144 * 3));  // 528-byte rows: packed, no padding to drop
    EXPECT_TRUE(IsRed(BottomUpPixel(frame, 176, 144, 88, 10)));
    EXPECT_TRUE(IsBlue(BottomUpPixel(frame, 176, 144, 88, 133)));
}

TEST_F(CameraPlugin, RtspCameraReachesTheEngine)
{
    // A 4:3 camera sending white JPEG pictures over RTP, 25 a second.
    RtspCamera camera("( videotestsrc is-live=true pattern=white ! "
                      "capsfilter caps=\"video/x-raw,format=I420,width=320,height=240,framerate=25/1\" ! "
                      "jpegenc ! rtpjpegpay name=pay0 pt=26 )");
    ASSERT_TRUE(camera.Serving());
    SetLine(stream.params, camera.Url());

    plugin->Open(&stream.params);
    ASSERT_TRUE(testkit::Eventually([&] { return engine.VideoCount() >= 5; }, 60000)) << stream.status.Last();
    plugin->Close(&stream.params);
    EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();

    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const auto& call : engine.video) {
        ASSERT_EQ(call.bytes.size(), size_t(176 * 144 * 3));
        EXPECT_GE(*std::min_element(call.bytes.begin(), call.bytes.end()), 230);
    }
}

TEST_F(CameraPlugin, StopWhileStreamingEndsEveryDelivery)
{
    TempDir dir;
    std::string picture = MakeCameraPicture(dir);
    ASSERT_FALSE(picture.empty());
    MjpegServer camera({picture}, 20);
    ASSERT_TRUE(camera.Serving());
    SetLine(stream.params, camera.Url());
    // An odd width: rows of 3 x 174 = 522 bytes arrive padded to 524 and go out packed.
    stream.params.width = 174;

    plugin->Open(&stream.params);
    ASSERT_TRUE(testkit::Eventually([&] { return engine.VideoCount() >= 3; }, 60000)) << stream.status.Last();
    plugin->Close(&stream.params);
    EXPECT_EQ(stream.params.videoCallback, nullptr);
    size_t delivered = engine.VideoCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engine.VideoCount(), delivered);
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const auto& call : engine.video)
        ASSERT_EQ(call.bytes.size(), size_t(174 * 144 * 3));
    EXPECT_TRUE(IsRed(BottomUpPixel(engine.video.back().bytes, 174, 144, 87, 10)));
}

TEST_F(CameraPlugin, LinesThatCannotBeOpenedAreToldAndNothingIsSent)
{
    // A port that was free a moment ago: nothing answers there.
    SOCKET probe = ListenTcp("127.0.0.1", 0, 1);
    std::string closedUrl = "http://user:secret@127.0.0.1:" + std::to_string(BoundPort(probe)) + "/video.mjpg";
    CloseSocket(probe);

    struct Case {
        std::string line;
        std::string text;  // the status text; empty: the framework's own, whatever it says
    };
    const Case cases[] = {
        {"?", "The camera line is not an address such as rtsp://host/path or http://host/path."},
        {"   ", "The camera line is not an address such as rtsp://host/path or http://host/path."},
        {"nosuchscheme://camera/stream", ""},
        {closedUrl, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        stream.status.Clear();
        SetLine(stream.params, c.line);
        plugin->Open(&stream.params);
        std::vector<std::string> texts = stream.status.Texts();
        ASSERT_EQ(texts.size(), 1u);
        if (!c.text.empty()) {
            EXPECT_EQ(texts[0], c.text);
        }
        EXPECT_FALSE(texts[0].empty());
        EXPECT_EQ(texts[0].find("secret"), std::string::npos);  // never the password of the line
        plugin->Close(&stream.params);
        plugin->Close(&stream.params);
        EXPECT_EQ(engine.VideoCount(), 0u);
    }
}

TEST(CameraEndToEnd, CastcoreStreamsTheCameraAndFfprobeDecodesIt)
{
    TempDir dir;
    std::string picture = MakeCameraPicture(dir);
    ASSERT_FALSE(picture.empty());
    MjpegServer camera({picture}, 40);
    ASSERT_TRUE(camera.Serving());

    sourcehost::SourceHost host;
    sourcehost::EngineSettings settings;
    settings.width = 176;
    settings.height = 144;
    settings.frameRate = 10;
    settings.keyFrameInterval = 10;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(settings, &why)) << why;
    host.SetVideoSourceName(camera.Url());
    ASSERT_TRUE(host.OpenSource("camerasource.so", &why)) << why;
    auto viewer = host.Connect();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->WaitForVideoFrames(15)) << host.stream.status.Last();
    host.Stop();

    auto probe = sourcehost::Probe(viewer->Body(), dir.File("pulled.flv"));
    EXPECT_EQ(probe.status, 0) << probe.streams;
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.width, 176);
    EXPECT_EQ(probe.height, 144);
    EXPECT_GE(probe.videoFrames, 10u);
    EXPECT_TRUE(probe.complaints.empty()) << probe.complaints.front();

    // The decoded picture keeps the camera's top and bottom.
    std::vector<uint8_t> raw = sourcehost::DecodeBgr(dir.File("pulled.flv"), dir.File("pulled.bgr"));
    size_t frameBytes = size_t(176) * 144 * 3;
    ASSERT_GE(raw.size(), frameBytes);
    const uint8_t* last = raw.data() + (raw.size() / frameBytes - 1) * frameBytes;
    auto topDown = [&](int x, int y) {
        const uint8_t* p = last + (size_t(y) * 176 + x) * 3;
        return Rgb{p[2], p[1], p[0]};
    };
    EXPECT_TRUE(IsRed(topDown(88, 20)));
    EXPECT_TRUE(IsBlue(topDown(88, 124)));
}

TEST(CameraAddress, TheLineWithoutItsBlanksWhenItIsAnAddress)
{
    struct Case {
        const char16_t* line;
        std::string address;
    };
    const Case cases[] = {
        {u"rtsp://10.0.0.5:554/stream1", "rtsp://10.0.0.5:554/stream1"},
        {u"\thttp://cam.local/video.mjpg  \r\n", "http://cam.local/video.mjpg"},
        {u"?", ""},
        {u"", ""},
        {u"cam.local/video.mjpg", ""},
    };
    ASSERT_TRUE(GstStartFramework());
    for (const Case& c : cases) {
        char16_t field[kTextChars] = {};
        CopyText(field, c.line);
        EXPECT_EQ(CameraAddress(field), c.address) << c.address;
    }
}

}  // namespace
