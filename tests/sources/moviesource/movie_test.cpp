// The media file source over the engine stand-in: what a file of each kind writes into the record,
// what it delivers and in which order, its failures and its end. The stop and the local sound are
// tested with the audio file source's in fileplayer_test.
#include "movie.h"
#include "playback.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

using playback::Recorder;

namespace {

constexpr int kBlockBytes = 4096;

using MovieStream = playback::FileStream<moviesource::CMovieTransmitter>;

// The media file source reads the file named in videoSourceName.
MovieStream Stream(const std::string& path)
{
    return MovieStream(path, &StreamParams::videoSourceName, kBlockBytes);
}

struct FileKind {
    const char* name;
    const char* file;
    std::string args;
    int haveAudio;
    int haveVideo;
};

// Test names show the case, not its bytes.
void PrintTo(const FileKind& c, std::ostream* os) { *os << c.name; }

class MovieFileKinds : public ::testing::TestWithParam<FileKind> {};

TEST_P(MovieFileKinds, RecordTakesWhatTheFileHoldsAndFormatsComeBeforeSamples)
{
    const FileKind& kind = GetParam();
    sourcehost::TempDir dir;
    std::string path = playback::MakeMedia(dir, kind.file, kind.args);
    ASSERT_FALSE(path.empty());
    auto s = Stream(path);
    s.Open();
    StreamParams& p = s.stream.params;

    EXPECT_EQ(p.haveAudio, kind.haveAudio);
    EXPECT_EQ(p.haveVideo, kind.haveVideo);
    EXPECT_EQ(s.stream.status.Texts().size(), 0u);
    EXPECT_EQ(s.recorder.audioFormats, kind.haveAudio);
    EXPECT_EQ(s.recorder.videoFormats, kind.haveVideo);
    if (kind.haveVideo) {
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
    } else {
        // No picture: the program's size and the preview place stay.
        EXPECT_EQ(p.width, 160);
        EXPECT_EQ(p.previewRect.width, 200);
    }
    if (kind.haveAudio) {
        EXPECT_EQ(s.stream.format.nSamplesPerSec, 48000u);
        EXPECT_EQ(s.stream.format.nChannels, 1);
        EXPECT_EQ(s.stream.format.wBitsPerSample, 16);
        EXPECT_EQ(s.stream.format.nBlockAlign, 2);
        EXPECT_EQ(s.stream.format.nAvgBytesPerSec, 96000u);
        EXPECT_EQ(s.stream.format.wFormatTag, 1);
    }

    ASSERT_TRUE(testkit::Eventually([&] {
        return (!kind.haveVideo || s.recorder.VideoFrames() >= 5) && (!kind.haveAudio || s.recorder.AudioBlocks() >= 5);
    }, 60000));
    s.recorder.Read([&](Recorder& r) {
        if (kind.haveVideo) {
            EXPECT_LT(r.videoFormatSeq, r.firstVideoSeq);
            EXPECT_EQ(r.videoSizes, std::set<int>{320 * 240 * 3});
        }
        if (kind.haveAudio) {
            EXPECT_LT(r.audioFormatSeq, r.firstAudioSeq);
            EXPECT_EQ(r.audioSizes, std::set<int>{kBlockBytes});
        }
        EXPECT_EQ(r.videoFrames > 0, kind.haveVideo == 1);
        EXPECT_EQ(r.audioBlocks > 0, kind.haveAudio == 1);
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MovieFileKinds,
    ::testing::Values(
        FileKind{"SoundOnly", "sound.m4a", playback::Tone(48000, 4) + " -c:a aac", 1, 0},
        FileKind{"PictureOnly", "picture.mp4", playback::Picture("320x240", "25", 4) + " " + playback::kH264, 0, 1},
        FileKind{"Both", "both.mp4",
                 playback::Picture("320x240", "25", 4) + " " + playback::Tone(48000, 4) + " " + playback::kH264 +
                     " -c:a aac",
                 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
    const char* name;
    const char* rate;
    int expected;
};

// Test names show the case, not its bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class MovieFrameRates : public ::testing::TestWithParam<RateCase> {};

// The rate is the file's, rounded up to a whole number of frames a second.
TEST_P(MovieFrameRates, SizeRateAndPreviewSizeComeFromTheFile)
{
    sourcehost::TempDir dir;
    std::string path =
        playback::MakeMedia(dir, "rate.mp4", playback::Picture("320x240", GetParam().rate, 2) + " " + playback::kH264);
    ASSERT_FALSE(path.empty());
    auto s = Stream(path);
    s.Open();
    const StreamParams& p = s.stream.params;
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_EQ(p.frameRate, GetParam().expected);
    EXPECT_EQ(p.previewRect.left, 7);
    EXPECT_EQ(p.previewRect.top, 9);
    EXPECT_EQ(p.previewRect.width, 320);
    EXPECT_EQ(p.previewRect.height, 240);
}

INSTANTIATE_TEST_SUITE_P(Rates, MovieFrameRates,
                         ::testing::Values(RateCase{"Exact25", "25", 25}, RateCase{"JustBelow30", "30000/1001", 30},
                                           RateCase{"JustBelow24", "24000/1001", 24},
                                           RateCase{"JustBelow60", "60000/1001", 60}, RateCase{"Twelve", "12", 12},
                                           RateCase{"TwelvePointThree", "123/10", 13},
                                           RateCase{"TwentyNinePointFour", "147/5", 30},
                                           RateCase{"TwentyNinePointNineSeven", "2997/100", 30},
                                           RateCase{"FiftyNinePointNineFour", "5994/100", 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures arrive bottom row first with packed rows (blue at the bottom of this picture, red on top),
// the first one and later ones alike. 302 pixels wide: rows padded to 908 bytes in the grabber's
// type reach the engine packed as 906; the decoder copies each picture out of its own padded one.
// 320 wide: once the decoder has settled on the grabber's pool, it decodes straight into the pictures
// it hands over, which carry their own plane layout.
TEST(MovieSource, PicturesArriveBottomUpWithPackedRows)
{
    for (int width : {302, 320}) {
        SCOPED_TRACE(std::to_string(width) + " wide");
        sourcehost::TempDir dir;
        std::string w = std::to_string(width);
        std::string path = playback::MakeMedia(
            dir, "halves.mp4",
            "-f lavfi -i \"color=c=red:s=" + w + "x240:r=25:d=2,drawbox=x=0:y=120:w=" + w +
                ":h=120:color=blue:t=fill\" " + std::string(playback::kH264));
        ASSERT_FALSE(path.empty());
        auto s = Stream(path);
        s.recorder.keepLastFrame = true;
        s.Open();
        ASSERT_TRUE(testkit::Eventually([&] { return s.recorder.VideoFrames() >= 10; }, 60000));
        const size_t row = size_t(width) * 3;
        for (bool first : {true, false}) {
            SCOPED_TRACE(first ? "first picture" : "a later picture");
            std::vector<uint8_t> frame =
                s.recorder.Read([first](Recorder& r) { return first ? r.firstFrame : r.lastFrame; });
            ASSERT_EQ(frame.size(), row * 240);
            auto pixel = [&](int y, int x) { return frame.data() + size_t(y) * row + size_t(x) * 3; };
            for (int x : {0, width / 2, width - 1}) {
                const uint8_t* bottom = pixel(5, x);  // blue: B G R
                EXPECT_GT(bottom[0], 200) << x;
                EXPECT_LT(bottom[2], 60) << x;
                const uint8_t* top = pixel(234, x);  // red
                EXPECT_LT(top[0], 60) << x;
                EXPECT_GT(top[2], 200) << x;
            }
        }
    }
}

struct FailureCase {
    const char* name;
    const char* file;   // in the scratch folder
    bool made;          // false: left missing
    const char* text;   // the framework's own text
};

// Test names show the case, not its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MovieFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MovieFailures, FrameworkTextShownNothingStreamsRecordKept)
{
    const FailureCase& c = GetParam();
    sourcehost::TempDir dir;
    std::string path = dir.File(c.file);
    if (c.made) {
        // Bytes no media type starts with.
        std::vector<uint8_t> bytes(20000);
        uint32_t x = 12345;
        for (auto& b : bytes)
            b = uint8_t((x = x * 1103515245 + 12345) >> 16);
        ASSERT_TRUE(flvparse::WriteFile(path, bytes));
    }
    auto s = Stream(path);
    s.Open();
    ASSERT_TRUE(s.transmitter);
    EXPECT_EQ(s.stream.status.Texts(), std::vector<std::string>{c.text});
    const StreamParams& p = s.stream.params;
    EXPECT_EQ(p.haveAudio, 1);
    EXPECT_EQ(p.haveVideo, 1);
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.frameRate, 10);
    EXPECT_EQ(s.stream.format.nSamplesPerSec, 44100u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(s.recorder.Deliveries(), 0);
    EXPECT_EQ(s.recorder.audioFormats + s.recorder.videoFormats, 0);
    // Still open until the program closes it: the callbacks stay published.
    EXPECT_NE(p.audioCallback, nullptr);
    EXPECT_NE(p.videoCallback, nullptr);
    s.Close();
    EXPECT_EQ(p.audioCallback, nullptr);
    EXPECT_EQ(p.videoCallback, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MovieFailures,
    ::testing::Values(FailureCase{"MissingFile", "missing.mp4", false, "Resource not found."},
                      FailureCase{"NotMedia", "noise.mp4", true, "Could not determine type of stream."}),
    [](const auto& info) { return std::string(info.param.name); });

// At the end of the file the stream simply has nothing more: no message, no restart.
TEST(MovieSource, EndOfFileSendsNothingMoreAndSaysNothing)
{
    sourcehost::TempDir dir;
    std::string path = playback::MakeMedia(
        dir, "short.mp4",
        playback::Picture("320x240", "25", 1) + " " + playback::Tone(48000, 1) + " " + playback::kH264 + " -c:a aac");
    ASSERT_FALSE(path.empty());
    auto s = Stream(path);
    s.Open();
    ASSERT_TRUE(testkit::Eventually([&] { return s.recorder.VideoFrames() >= 1; }, 60000));
    ASSERT_TRUE(s.recorder.WaitQuiet(1500, 60000));
    int64_t frames = s.recorder.VideoFrames(), blocks = s.recorder.AudioBlocks();
    // Every picture of the file, and the sound cut into whole blocks.
    EXPECT_EQ(frames, 25);
    EXPECT_GE(blocks, 48000 * 2 * 9 / 10 / kBlockBytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(s.recorder.VideoFrames(), frames);
    EXPECT_EQ(s.recorder.AudioBlocks(), blocks);
    EXPECT_TRUE(s.stream.status.Texts().empty());
}

}  // namespace

namespace {

// The status text of a failed step: the framework's message without its line break; "No error." when
// the framework gave none; nothing for a success or without a reporter.
TEST(MovieStatusText, FrameworkMessageOrNoError)
{
    struct {
        GstResult result;
        std::vector<std::string> shown;
    } cases[] = {
        {GstResult::Failed("Resource not found.\n"), {"Resource not found."}},
        {GstResult::Failed(""), {"No error."}},
        {GstResult{}, {}},
    };
    for (const auto& c : cases) {
        TestStream stream;
        GstReportError(&stream.params, c.result);
        EXPECT_EQ(stream.status.Texts(), c.shown) << c.result.text;
        stream.params.errorHandler = nullptr;
        GstReportError(&stream.params, c.result);
    }
}

// The frame rate is 10000000 / frame time, rounded up, so that no picture of the file comes faster
// than the rate told; a whole rate whose frame time is cut or rounded to 100 ns stays itself. A frame
// time of 0 leaves the rate alone, and a rate below one picture a second still gives one.
TEST(MovieFrameRate, FromTheFrameTime)
{
    struct {
        int64_t frameTime;
        int32_t expected;
    } cases[] = {{400000, 25},  {333333, 30},  {333334, 30},   {333667, 30},  {333666, 30}, {340136, 30},
                 {813008, 13},  {417083, 24},  {166833, 60},   {166666, 60},  {166667, 60}, {1000000, 10},
                 {333322, 31},  {0, 17},       {20000000, 1},  {4000000, 3},  {3000000, 4}, {41666, 240}};
    for (auto c : cases) {
        int32_t rate = 17;
        GstFrameRateFromFrameTime(c.frameTime, rate);
        EXPECT_EQ(rate, c.expected) << c.frameTime;
    }
}

}  // namespace
