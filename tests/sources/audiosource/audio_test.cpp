// The audio file source over an engine stand-in: the file's format taken into the record before any
// block, the picture fields left alone, failures and the end of the file. The stop and the local sound
// are tested with the media file source's in tests/sources/moviesource/fileplayer_test.
#include "audiomovie.h"
#include "playback.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

using playback::Recorder;

namespace {

constexpr int kBlockBytes = 2304;

using AudioStream = playback::FileStream<audiosource::CAudioTransmitter>;

// The audio file source reads the file named in audioSourceName.
AudioStream Stream(const std::string& path)
{
    return AudioStream(path, &StreamParams::audioSourceName, kBlockBytes);
}

void ExpectPictureFieldsUntouched(const StreamParams& p)
{
    EXPECT_EQ(p.haveVideo, 1);
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    EXPECT_EQ(p.frameRate, 10);
    EXPECT_EQ(p.previewRect.left, 7);
    EXPECT_EQ(p.previewRect.top, 9);
    EXPECT_EQ(p.previewRect.width, 200);
    EXPECT_EQ(p.previewRect.height, 150);
    EXPECT_EQ(p.videoCallback, nullptr);
}

struct SoundCase {
    const char* name;
    const char* file;
    std::string args;
    int rate;
    int channels;
};

// Test names show the case, not its bytes.
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class AudioFormats : public ::testing::TestWithParam<SoundCase> {};

// The file's rate and channel count replace the audio page's, and the engine hears of it before the
// first block; files with more channels than the stream can carry come down to stereo.
TEST_P(AudioFormats, FileFormatTakenBeforeAnyBlock)
{
    const SoundCase& c = GetParam();
    sourcehost::TempDir dir;
    std::string path = playback::MakeMedia(dir, c.file, c.args);
    ASSERT_FALSE(path.empty());
    auto s = Stream(path);
    s.Open();
    const WAVEFORMATEX& f = s.stream.format;
    EXPECT_EQ(s.stream.params.haveAudio, 1);
    EXPECT_EQ(f.wFormatTag, 1);
    EXPECT_EQ(f.nSamplesPerSec, uint32_t(c.rate));
    EXPECT_EQ(f.nChannels, c.channels);
    EXPECT_EQ(f.wBitsPerSample, 16);
    EXPECT_EQ(f.nBlockAlign, 2 * c.channels);
    EXPECT_EQ(f.nAvgBytesPerSec, uint32_t(2 * c.channels * c.rate));
    EXPECT_EQ(s.recorder.audioFormats, 1);
    ExpectPictureFieldsUntouched(s.stream.params);
    ASSERT_TRUE(testkit::Eventually([&] { return s.recorder.AudioBlocks() >= 5; }, 60000));
    s.recorder.Read([](Recorder& r) {
        EXPECT_LT(r.audioFormatSeq, r.firstAudioSeq);
        EXPECT_EQ(r.audioSizes, std::set<int>{kBlockBytes});
        EXPECT_EQ(r.videoFrames, 0);
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Files, AudioFormats,
    ::testing::Values(SoundCase{"Mp3Mono22050", "tone.mp3", playback::Tone(22050, 3) + " -ac 1 -c:a libmp3lame", 22050, 1},
                      SoundCase{"WavStereo48000", "tone.wav", playback::Tone(48000, 3) + " -ac 2", 48000, 2},
                      SoundCase{"AacSixChannels", "surround.m4a", playback::Tone(44100, 3) + " -ac 6 -c:a aac", 44100, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A file with pictures only: no sound found, so haveAudio says so; the picture fields stay as they were.
TEST(AudioSource, FileWithoutSoundLeavesHaveAudioZero)
{
    sourcehost::TempDir dir;
    std::string path =
        playback::MakeMedia(dir, "picture.mp4", playback::Picture("320x240", "25", 2) + " " + playback::kH264);
    ASSERT_FALSE(path.empty());
    auto s = Stream(path);
    s.Open();
    EXPECT_EQ(s.stream.params.haveAudio, 0);
    EXPECT_EQ(s.recorder.audioFormats, 0);
    EXPECT_EQ(s.stream.format.nSamplesPerSec, 44100u);
    ExpectPictureFieldsUntouched(s.stream.params);
    EXPECT_TRUE(s.stream.status.Texts().empty());
}

TEST(AudioSource, MissingFileShowsTheFrameworkTextAndNothingStreams)
{
    sourcehost::TempDir dir;
    auto s = Stream(dir.File("missing.mp3"));
    s.Open();
    EXPECT_EQ(s.stream.status.Texts(), std::vector<std::string>{"Resource not found."});
    EXPECT_EQ(s.stream.params.haveAudio, 1);
    EXPECT_EQ(s.recorder.audioFormats, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(s.recorder.Deliveries(), 0);
    EXPECT_NE(s.stream.params.audioCallback, nullptr);
    s.Close();
    EXPECT_EQ(s.stream.params.audioCallback, nullptr);
}

TEST(AudioSource, EndOfFileSendsNothingMoreAndSaysNothing)
{
    sourcehost::TempDir dir;
    std::string path = playback::MakeMedia(dir, "short.wav", playback::Tone(44100, 1) + " -ac 2");
    ASSERT_FALSE(path.empty());
    auto s = Stream(path);
    s.Open();
    ASSERT_TRUE(testkit::Eventually([&] { return s.recorder.AudioBlocks() >= 1; }, 60000));
    ASSERT_TRUE(s.recorder.WaitQuiet(1500, 60000));
    int64_t blocks = s.recorder.AudioBlocks();
    // One second of 16-bit stereo cut into whole blocks; the remainder stays queued.
    EXPECT_EQ(blocks, 44100 * 4 / kBlockBytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(s.recorder.AudioBlocks(), blocks);
    EXPECT_TRUE(s.stream.status.Texts().empty());
}

}  // namespace
