// What the media file source and the audio file source do alike, as they play through one file
// player: a stop in the middle of playback, the local sound and its mute, and files the framework
// cannot read. Each test runs over both plug-ins.
#include "audiomovie.h"
#include "movie.h"
#include "playback.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using playback::Recorder;

namespace {

// The media file source: its file named in videoSourceName, with pictures.
struct MediaFileSource {
    using Transmitter = moviesource::CMovieTransmitter;
    static constexpr auto kName = &StreamParams::videoSourceName;
    static constexpr int kBlockBytes = 4096;
    static constexpr bool kPictures = true;
    static constexpr int kEngineDelayMs = 30;
    static constexpr const char* kLongFile = "long.mp4";
    static std::string LongFileArgs()
    {
        return playback::Picture("320x240", "25", 30) + " " + playback::Tone(48000, 30) + " " + playback::kH264 +
               " -c:a aac";
    }
    static constexpr const char* kSoundFile = "sound.m4a";
    static std::string SoundFileArgs() { return playback::Tone(48000, 2) + " -c:a aac"; }
};

// The audio file source: its file named in audioSourceName, sound alone.
struct AudioFileSource {
    using Transmitter = audiosource::CAudioTransmitter;
    static constexpr auto kName = &StreamParams::audioSourceName;
    static constexpr int kBlockBytes = 2304;
    static constexpr bool kPictures = false;
    static constexpr int kEngineDelayMs = 20;
    static constexpr const char* kLongFile = "long.mp3";
    static std::string LongFileArgs() { return playback::Tone(44100, 30) + " -ac 2 -c:a libmp3lame"; }
    static constexpr const char* kSoundFile = "tone.wav";
    static std::string SoundFileArgs() { return playback::Tone(44100, 2) + " -ac 2"; }
};

template <class Source>
class FileSources : public ::testing::Test {
protected:
    using Stream = playback::FileStream<typename Source::Transmitter>;
    // Constructed in place: the stream's engine is its own recorder.
    static Stream Open(const std::string& path)
    {
        return Stream(path, Source::kName, Source::kBlockBytes);
    }
};

class SourceNames {
public:
    template <class Source>
    static std::string GetName(int)
    {
        return Source::kPictures ? "MediaFile" : "AudioFile";
    }
};

using Sources = ::testing::Types<MediaFileSource, AudioFileSource>;
TYPED_TEST_SUITE(FileSources, Sources, SourceNames);

// A stop while the file plays and the engine is busy with a sample: it returns promptly, and no
// callback runs once it has returned.
TYPED_TEST(FileSources, StopInMidPlaybackReturnsPromptlyAndNoCallbackRunsAfter)
{
    sourcehost::TempDir dir;
    std::string path = playback::MakeMedia(dir, TypeParam::kLongFile, TypeParam::LongFileArgs());
    ASSERT_FALSE(path.empty());
    auto s = TestFixture::Open(path);
    s.recorder.delayMs = TypeParam::kEngineDelayMs;
    s.Open();
    ASSERT_TRUE(testkit::Eventually(
        [&] { return (!TypeParam::kPictures || s.recorder.VideoFrames() >= 5) && s.recorder.AudioBlocks() >= 5; },
        60000));
    int64_t start = MonotonicMs();
    s.transmitter.reset();
    int64_t took = MonotonicMs() - start;
    EXPECT_EQ(s.recorder.InCall(), 0);
    s.recorder.MarkClosed();
    EXPECT_LT(took, 10000);
    // Nothing can be waited for here: any callback that still ran would show within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(s.recorder.LateCalls(), 0);
    EXPECT_EQ(s.stream.params.audioCallback, nullptr);
    EXPECT_EQ(s.stream.params.videoCallback, nullptr);
}

// Without the preview the file plays silently here while its sound is streamed; with it, it is heard.
TYPED_TEST(FileSources, LocalSoundMutedUnlessPreviewing)
{
    sourcehost::TempDir dir;
    std::string path = playback::MakeMedia(dir, TypeParam::kSoundFile, TypeParam::SoundFileArgs());
    ASSERT_FALSE(path.empty());
    for (int preview : {0, 1}) {
        auto s = TestFixture::Open(path);
        s.stream.params.preview = preview;
        s.Open();
        ASSERT_TRUE(s.transmitter->movie);
        // Without the preview nothing plays locally at all; with it, the sound is not muted.
        const auto& renderer = s.transmitter->movie->audioRenderer;
        EXPECT_EQ(renderer == nullptr, preview == 0) << preview;
        if (renderer) {
            EXPECT_FALSE(renderer->Muted());
        }
        EXPECT_TRUE(testkit::Eventually([&] { return s.recorder.AudioBlocks() >= 3; }, 60000)) << preview;
    }
}

// A real WAV made by ffmpeg with its format header patched: the channel count (16 bits at byte 22) or
// the sample rate (32 bits at byte 24), little-endian.
bool PatchWav(const std::string& from, const std::string& to, size_t offset, uint32_t value, size_t bytes)
{
    std::ifstream in(from, std::ios::binary);
    std::vector<char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (data.size() < 44 || std::string(data.data() + 12, 4) != "fmt ")
        return false;
    for (size_t i = 0; i < bytes; ++i)
        data[offset + i] = char((value >> (8 * i)) & 0xFF);
    std::ofstream out(to, std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
    return bool(out);
}

// WAV files whose header the framework refuses, one opened right after the other (a few rounds: the
// decoder's own error for such a stream can get lost, which used to hold the opening for the whole
// 20 s pipeline wait). Each opening fails within a few seconds with one framework text, and the record
// keeps the program's format.
TYPED_TEST(FileSources, UnreadableWavFailsTheOpeningPromptly)
{
    sourcehost::TempDir dir;
    std::string wav = playback::MakeMedia(dir, "tone.wav", playback::Tone(44100, 1) + " -ac 2");
    ASSERT_FALSE(wav.empty());
    const std::string noChannels = dir.File("nochannels.wav"), hugeRate = dir.File("hugerate.wav");
    ASSERT_TRUE(PatchWav(wav, noChannels, 22, 0, 2));
    ASSERT_TRUE(PatchWav(wav, hugeRate, 24, 4294967295u, 4));
    for (int round = 0; round < 20; ++round) {
        for (const std::string& path : {noChannels, hugeRate}) {
            SCOPED_TRACE(path + ", round " + std::to_string(round));
            auto s = TestFixture::Open(path);
            int64_t start = MonotonicMs();
            s.Open();
            EXPECT_LT(MonotonicMs() - start, 10000);
            std::vector<std::string> texts = s.stream.status.Texts();
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_FALSE(texts[0].empty());
            EXPECT_NE(texts[0], "No error.");
            if (path == hugeRate) {
                EXPECT_EQ(texts[0], "Internal data stream error.");
            }
            EXPECT_EQ(s.stream.format.nSamplesPerSec, 44100u);
            EXPECT_EQ(s.recorder.audioFormats, 0);
        }
    }
}

}  // namespace
