// The picture source's loading and sending, with pictures made by ImageMagick at test time.
#include "enginerecorder.h"
#include "picture.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "sourcehost.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using sourcehost::Shell;

namespace {

// Writes a binary PPM of the given top-down RGB pixels and has ImageMagick turn it into target with
// the given options (palette, alpha, format by the file name's ending).
bool MakePicture(const sourcehost::TempDir& dir, const std::string& target, int w, int h,
                 const std::vector<uint8_t>& rgb, const std::string& options = "")
{
    std::string ppm = dir.File("in.ppm");
    {
        // The inner block closes the file, which flushes it, before convert reads it. Each call
        // overwrites the same in.ppm.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << w << " " << h << "\n255\n";
        out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
    }
    std::string output;
    // The target may carry a format prefix, as in PNG8:/path/palette.png, which overrides the
    // format implied by the ending.
    bool ok = Shell("convert " + ppm + " " + options + " " + target, &output) == 0;
    if (!ok)
        ADD_FAILURE() << output;
    return ok;
}

// A plain picture of one colour, by size.
std::string Plain(const sourcehost::TempDir& dir, int w, int h)
{
    // The size is in the name, so pictures of different sizes can stand side by side in one
    // folder.
    std::string path = dir.File(std::to_string(w) + "x" + std::to_string(h) + ".png");
    std::string output;
    if (Shell("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:'rgb(10,20,30)' " + path,
              &output) != 0)
        ADD_FAILURE() << output;
    return path;
}

// The 320x240 set here differs from every picture the tests load, so a changed or kept record size
// is visible. Tests create their CGdiP locally, so it is gone before the record and engine it was
// given.
class PictureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        stream.params.width = 320;
        stream.params.height = 240;
        stream.params.frameRate = 10;
        stream.params.engine = &engine;
    }
    // Call this before constructing CGdiP or opening the plug-in, since the file is loaded at that
    // point.
    void Name(const std::string& path) { CopyText(stream.params.videoSourceName, Utf8ToUtf16(path).c_str()); }

    sourcehost::TempDir dir;
    TestStream stream;
    EngineRecorder engine;
};

}  // namespace

TEST_F(PictureTest, SizeLimitAndTheTextsOfEachFailure)
{
    std::string text = dir.File("not-a-picture.png");
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // any case reads it.
    std::ofstream(text) << "hello";
    // The limit is on bytes at three per pixel, not on width or height: 800 * 600 * 3 = 1440000
    // still loads, while 801 * 600 * 3 = 1441800 does not. The refusal for size gives its own text
    // first, then the general one.
    struct Case {
        std::string path;
        bool loads;
        std::vector<std::string> texts;
    } cases[] = {
        {Plain(dir, 800, 600), true, {}},
        {Plain(dir, 1000, 480), true, {}},                 // 1440000 bytes exactly, another shape
        {Plain(dir, 1, 1), true, {}},
        {Plain(dir, 801, 600), false, {"The picture is too big.", "Cannot load the picture."}},
        {dir.File("missing.png"), false, {"Cannot load the picture."}},
        {text, false, {"Cannot load the picture."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Record and engine are shared by all rows. Without this reset, the 1x1 size left by one
        // row would fail the next row's check that a refused picture leaves 320x240 alone.
        stream.status.Clear();
        stream.params.width = 320;
        stream.params.height = 240;
        engine.videoFormats = 0;
        Name(c.path);
        CGdiP picture(&stream.params);
        EXPECT_EQ(stream.params.status, c.loads ? 1 : 0);
        EXPECT_EQ(picture.loadStatus, c.loads ? kPictureReady : kPictureNotLoaded);
        EXPECT_EQ(stream.status.Texts(), c.texts);
        if (c.loads) {
            // The record takes the picture's size whatever the page chose, and the engine is told.
            EXPECT_EQ(stream.params.width, picture.width);
            EXPECT_EQ(stream.params.height, picture.height);
            EXPECT_EQ(picture.frameSize, picture.width * picture.height * 3);
            EXPECT_EQ(engine.videoFormats, 1);
        } else {
            EXPECT_EQ(stream.params.width, 320);
            EXPECT_EQ(stream.params.height, 240);
            EXPECT_EQ(engine.videoFormats, 0);
        }
    }
}

TEST_F(PictureTest, FrameIsBottomUpPackedBgrWhateverTheStoredFormat)
{
    // 5 x 3 (odd width: packed rows of 15 bytes), a few distinct colours.
    const int w = 5, h = 3;
    const uint8_t palette[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 0, 0}, {255, 255, 255}};
    std::vector<uint8_t> rgb;
    // The index shifts by two per row: row 0 uses colours 0 1 2 3 4, row 1 uses 2 3 4 5 0 and row
    // 2 uses 4 5 0 1 2. No two rows are alike, so a wrong row order cannot pass.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            rgb.insert(rgb.end(), palette[(x + 2 * y) % 6], palette[(x + 2 * y) % 6] + 3);
    std::vector<uint8_t> expected;
    // Builds the expected bytes from the last row up, swapping red and blue. The first pixels are
    // black, white, then red as 0, 0, 255. Rows follow each other without padding: 45 bytes in
    // all, where rows padded to 16 would give 48.
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            expected.insert(expected.end(), {p[2], p[1], p[0]});
        }
    // Every case must give the same bytes. The half-transparent one therefore shows that alpha is
    // dropped and the colours are not blended with a background.
    struct Case {
        const char* file;
        const char* options;
        const char* format;  // ImageMagick's output format prefix
    } cases[] = {
        {"plain.png", "", ""},
        {"palette.png", "-type Palette", "PNG8:"},
        {"alpha.png", "-alpha set -channel A -evaluate set 50% +channel", "PNG32:"},
        {"plain.bmp", "", ""},
        {"plain.gif", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string target = dir.File(c.file);
        ASSERT_TRUE(MakePicture(dir, c.format + target, w, h, rgb, c.options));
        Name(target);
        CGdiP picture(&stream.params);
        // These two must stop the test, because the comparison below reads frameSize bytes from
        // the frame.
        ASSERT_EQ(picture.loadStatus, kPictureReady) << stream.status.Last();
        ASSERT_EQ(picture.frameSize, w * h * 3);
        EXPECT_EQ(std::vector<uint8_t>(picture.frame.get(), picture.frame.get() + picture.frameSize), expected);
    }
}

TEST_F(PictureTest, TheSameFrameGoesOutOncePerPeriodFirstAfterOnePeriod)
{
    Name(Plain(dir, 1, 1));
    CGdiP picture(&stream.params);
    ASSERT_EQ(picture.loadStatus, kPictureReady);
    // Taken before Start, so the measured time covers the whole wait for the first frame. At 10 a
    // second the frames are due at about 100, 200 and 300 ms.
    int64_t start = MonotonicMs();
    ASSERT_EQ(picture.Start(0), 1);
    ASSERT_TRUE(testkit::Eventually([&] { return engine.VideoCount() >= 3; }));
    int64_t took = MonotonicMs() - start;
    picture.Stop();
    // Three frames at 10 a second cannot come before 300 ms; each is the one 3-byte frame.
    EXPECT_GE(took, 300 - 2);
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const auto& call : engine.video) {
        // The same address each time: the engine is handed the picture's own buffer, not a fresh
        // copy per frame.
        EXPECT_EQ(call.data, picture.frame.get());
        EXPECT_EQ(call.bytes, (std::vector<uint8_t>{30, 20, 10}));
    }
}

TEST_F(PictureTest, PlugInStartsNoWorkerForAPictureThatDidNotLoad)
{
    LoadedPlugin plugin("picturesource.so");
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    Name(Plain(dir, 801, 600));
    plugin.Open(&stream.params);
    // The callback is published even though loading failed, so the source counts as open until
    // Close clears it.
    EXPECT_NE(stream.params.videoCallback, nullptr);
    // Three periods at 10 a second, long enough for a running worker to have delivered something.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engine.VideoCount(), 0u);
    plugin.Close(&stream.params);
    EXPECT_EQ(stream.params.videoCallback, nullptr);

    // Opened again with a good picture, frames come; a second open changes nothing.
    Name(Plain(dir, 2, 2));
    plugin.Open(&stream.params);
    // The missing file is a probe: if the second Open loaded again, it would report "Cannot load
    // the picture."
    Name(dir.File("missing.png"));
    stream.status.Clear();
    plugin.Open(&stream.params);
    EXPECT_TRUE(stream.status.Texts().empty());
    EXPECT_TRUE(testkit::Eventually([&] { return engine.VideoCount() >= 2; }));
    plugin.Close(&stream.params);
    // Counted only after Close has returned. More than two periods follow, so a worker still
    // running would raise the count.
    size_t after = engine.VideoCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(engine.VideoCount(), after);
    plugin.Close(&stream.params);
}

namespace {

// Peak resident memory since the last reset, and the reset; in bytes. 0 when the kernel offers neither.
int64_t StatusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // A line reads like "VmRSS:    1234 kB". The prefix must match at position 0, atoll skips the
    // blanks and stops at the unit, and 1234 becomes 1263616 bytes.
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atoll(line.c_str() + std::strlen(field)) * 1024;
    return 0;
}

bool ResetPeakMemory()
{
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 makes the kernel set the peak figure (VmHWM) back to the current resident size.
    clear << "5";
    // The write reaches the kernel only on the flush, so a refusal shows in the stream's state
    // only after it.
    clear.flush();
    return bool(clear);
}

}  // namespace

TEST_F(PictureTest, AHugePictureIsRefusedFromItsHeaderBeforeAnyDecoding)
{
    // 30000 x 30000 white pixels at one bit each: about 110 KB on disk, 2.7 GB as 24-bit pixels.
    const std::string huge = dir.File("huge.png");
    const std::string script = dir.File("huge.py");
    // Each row is a zero filter byte plus 30000 / 8 = 3750 bytes of white, compressed one row at a
    // time so the script never holds the whole picture.
    std::ofstream(script) << "import struct, sys, zlib\n"
                             "w = h = 30000\n"
                             "def chunk(kind, data):\n"
                             "    body = kind + data\n"
                             "    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))\n"
                             "z = zlib.compressobj(9)\n"
                             "row = b'\\x00' + b'\\xff' * (w // 8)\n"
                             "idat = b''.join(z.compress(row) for _ in range(h)) + z.flush()\n"
                             "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 0, 0, 0, 0))\n"
                             "png += chunk(b'IDAT', idat) + chunk(b'IEND', b'')\n"
                             "open(sys.argv[1], 'wb').write(png)\n";
    std::string output;
    ASSERT_EQ(Shell("python3 " + script + " " + huge, &output), 0) << output;
    // Opened at its end, so tellg gives the file size.
    std::ifstream file(huge, std::ios::binary | std::ios::ate);
    ASSERT_LT(int64_t(file.tellg()), 200000);

    if (!ResetPeakMemory())
        GTEST_SKIP() << "the kernel cannot reset the peak memory figure";
    // The order matters: reset the peak, note the current size, then load. The peak read
    // afterwards then reflects the load and not earlier tests.
    const int64_t before = StatusBytes("VmRSS:");
    Name(huge);
    CGdiP picture(&stream.params);
    const int64_t growth = StatusBytes("VmHWM:") - before;
    // 50 MB is below even the 112 MB of unpacked one-bit rows, so decoding the whole picture into
    // memory would exceed it.
    EXPECT_LT(growth, int64_t(50) << 20);
    EXPECT_EQ(stream.params.status, 0);
    EXPECT_EQ(stream.status.Texts(), (std::vector<std::string>{"The picture is too big.", "Cannot load the picture."}));
    EXPECT_EQ(stream.params.width, 320);
    EXPECT_EQ(engine.videoFormats, 0);
}
