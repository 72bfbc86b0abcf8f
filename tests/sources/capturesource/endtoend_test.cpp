// The capture plug-in end to end: a camera and a microphone found by their listed names, opened in
// both slots of one record as the program does, streamed by the real castcore in pull mode, and read
// back by ffprobe.
#include "capturedevice.h"
#include "gstframework.h"
#include "pooledthreads.h"
#include "sourcehost.h"
#include "testdevices.h"

#include <gtest/gtest.h>

namespace {

TEST(CaptureDevices, FoundByTheNameTheDeviceListShows)
{
    ASSERT_TRUE(GstStartFramework());
    ASSERT_TRUE(testdevices::Register());
    struct Case {
        const char* deviceClass;
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {kVideoDeviceClass, testdevices::kCamera, true},
        {kAudioDeviceClass, testdevices::kMicrophone, true},
        {kAudioDeviceClass, testdevices::kCamera, false},  // a camera is no sound device
        {kVideoDeviceClass, "test camera", false},          // the name as listed, not like it
        {kVideoDeviceClass, "?", false},
    };
    for (const Case& c : cases) {
        FoundDevice device;
        EXPECT_EQ(FindCaptureDevice(c.deviceClass, c.name, device), c.found) << c.name;
        EXPECT_EQ(device.element != nullptr, c.found);
        EXPECT_TRUE(device.v4l2Path.empty());  // no V4L2 node: no tuner
        if (device.element)
            gst_object_unref(gst_object_ref_sink(device.element));
    }
}

TEST(CaptureEndToEnd, CameraAndMicrophoneInBothSlotsStreamThroughCastcore)
{
    ASSERT_TRUE(GstStartFramework());
    ASSERT_TRUE(testdevices::Register());
    sourcehost::TempDir dir;
    sourcehost::SourceHost host;
    sourcehost::EngineSettings settings;
    settings.width = 176;
    settings.height = 144;
    settings.frameRate = 10;
    settings.keyFrameInterval = 10;
    settings.haveAudio = 1;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(settings, &why)) << why;
    // Both flags and both names before the first open; the video slot opens first.
    host.params().videoCapture = 1;
    host.params().audioCapture = 1;
    host.SetVideoSourceName(testdevices::kCamera);
    host.SetAudioSourceName(testdevices::kMicrophone);
    ASSERT_TRUE(host.OpenSource("capturesource.so", &why)) << why;
    ASSERT_TRUE(host.OpenSource("capturesource.so", &why)) << why;
    EXPECT_EQ(host.params().tunerPresent, 0);
    EXPECT_EQ(host.params().tuner, nullptr);

    auto viewer = host.Connect();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->WaitForVideoFrames(15)) << host.stream.status.Last();
    ASSERT_TRUE(viewer->WaitForTags(20, [](const flvparse::Tag& t) { return t.IsAudio() && t.IsMediaFrame(); }))
        << host.stream.status.Last();
    EXPECT_TRUE(host.stream.status.Texts().empty()) << host.stream.status.Last();
    host.Stop();  // the audio slot's close first, then the video slot's, then the engine's

    auto probe = sourcehost::Probe(viewer->Body(), dir.File("pulled.flv"));
    EXPECT_EQ(probe.status, 0) << probe.streams;
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.width, 176);
    EXPECT_EQ(probe.height, 144);
    // The microphone's 48 kHz stereo floats arrive in the stream's own PCM format.
    std::string audio;
    sourcehost::Shell("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                      "-of default=noprint_wrappers=1 " + dir.File("pulled.flv"), &audio);
    EXPECT_NE(audio.find("codec_name=aac"), std::string::npos) << audio;
    EXPECT_NE(audio.find("sample_rate=44100"), std::string::npos) << audio;
    EXPECT_NE(audio.find("channels=2"), std::string::npos) << audio;
    EXPECT_GE(probe.videoFrames, 10u);
    EXPECT_GE(probe.audioFrames, 10u);
    EXPECT_TRUE(probe.complaints.empty()) << probe.complaints.front();
}

}  // namespace
