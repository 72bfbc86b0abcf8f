// The media file through moviesource.so and the real engine in pull mode, and a sound file through
// audiosource.so next to the picture source; ffprobe and ffmpeg read what a viewer got.
#include "playback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

using sourcehost::FrameMeasures;
using sourcehost::Shell;

namespace {

// The first time (in seconds of the stream) at which a per-frame measure that ffprobe reads through
// a filter passes a threshold; NaN when it never does.
double FirstTimeAbove(const std::string& graph, const std::string& tag, double threshold)
{
    for (auto [time, value] : FrameMeasures(graph, tag)) {
        if (value > threshold)
            return time;
    }
    return NAN;
}

// At five seconds into the file the picture turns white and the sound starts: in the stream a viewer
// gets, both happen within 200 ms of each other: the picture's time is known only to its 100 ms frame
// slot and the sound's to its 23 ms frame (40-95 ms apart beside other builds), and a busier machine
// delivers a frame late.
TEST(MovieEndToEnd, BothStreamsArriveAndStayInSync)
{
    sourcehost::TempDir dir;
    std::string path = playback::MakeMedia(
        dir, "sync.mp4",
        "-f lavfi -i \"color=c=black:s=160x120:r=10:d=8,drawbox=color=white:t=fill:enable='gte(t,5)'\" "
        "-f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=8,volume=enable='lt(t,5)':volume=0\" "
        "-ac 2 " + std::string(playback::kH264) + " -c:a aac");
    ASSERT_FALSE(path.empty());

    sourcehost::SourceHost host;
    sourcehost::EngineSettings settings;
    settings.width = 320;
    settings.height = 240;
    settings.frameRate = 25;
    settings.haveAudio = 1;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(settings, &why)) << why;
    host.SetVideoSourceName(path);
    auto viewer = host.Connect();
    ASSERT_TRUE(viewer);
    // The media source sits in the audio slot and supplies both streams.
    ASSERT_TRUE(host.OpenSource("moviesource.so", &why)) << why;
    EXPECT_EQ(host.params().width, 160);
    EXPECT_EQ(host.params().frameRate, 10);
    EXPECT_EQ(host.params().haveAudio, 1);
    EXPECT_EQ(host.params().haveVideo, 1);
    // Every picture of the file goes out; 70 of its 80 take the stream well past the change.
    ASSERT_TRUE(viewer->WaitForVideoFrames(70, 120000)) << host.stream.status.Last();
    auto body = viewer->Body();
    host.Stop();

    std::string pulled = dir.File("pulled.flv");
    auto probe = sourcehost::Probe(body, pulled);
    EXPECT_EQ(probe.status, 0) << probe.streams;
    EXPECT_EQ(probe.width, 160);
    EXPECT_EQ(probe.height, 120);
    EXPECT_GE(probe.videoFrames, 70u);
    EXPECT_GE(probe.audioFrames, 250u);

    double picture = FirstTimeAbove("movie=" + pulled + ",signalstats", "lavfi.signalstats.YAVG", 128);
    double sound = FirstTimeAbove("amovie=" + pulled + ",astats=metadata=1:reset=1",
                                  "lavfi.astats.Overall.RMS_level", -30);
    ASSERT_FALSE(std::isnan(picture));
    ASSERT_FALSE(std::isnan(sound));
    EXPECT_NEAR(picture, sound, 0.2);
}

// A sound file in the audio slot next to the picture source in the video slot: the stream carries
// the picture and the file's sound in the file's own format.
TEST(AudioEndToEnd, SoundFileNextToThePictureSource)
{
    sourcehost::TempDir dir;
    std::string sound = playback::MakeMedia(dir, "tone.mp3", playback::Tone(22050, 20) + " -ac 1 -c:a libmp3lame");
    ASSERT_FALSE(sound.empty());
    std::string picture = dir.File("green.png"), output;
    ASSERT_EQ(Shell("convert -size 160x120 xc:'rgb(0,255,0)' " + picture, &output), 0) << output;

    sourcehost::SourceHost host;
    sourcehost::EngineSettings settings;
    settings.frameRate = 10;
    settings.haveAudio = 1;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(settings, &why)) << why;
    host.SetVideoSourceName(picture);
    host.SetAudioSourceName(sound);
    ASSERT_TRUE(host.OpenSource("picturesource.so", &why)) << why;
    ASSERT_TRUE(host.OpenSource("audiosource.so", &why)) << why;
    EXPECT_EQ(host.stream.format.nSamplesPerSec, 22050u);
    EXPECT_EQ(host.stream.format.nChannels, 1);
    EXPECT_EQ(host.params().width, 160);

    auto viewer = host.Connect();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->WaitForTags(40, [](const flvparse::Tag& t) { return t.IsAudio() && t.IsMediaFrame(); }))
        << host.stream.status.Last();
    ASSERT_TRUE(viewer->WaitForVideoFrames(10));
    auto body = viewer->Body();
    host.Stop();

    std::string pulled = dir.File("pulled.flv");
    auto probe = sourcehost::Probe(body, pulled);
    EXPECT_EQ(probe.status, 0) << probe.streams;
    EXPECT_EQ(probe.width, 160);
    EXPECT_GE(probe.videoFrames, 10u);
    EXPECT_GE(probe.audioFrames, 40u);
    std::string out;
    ASSERT_EQ(Shell("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                    "-of default=noprint_wrappers=1 " + pulled, &out), 0);
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=22050"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=1"), std::string::npos) << out;
}

}  // namespace
