// The capture plug-in as the program drives it (one library in both slots of one record), and its
// device pipelines with GStreamer's test sources standing in for a camera and a microphone, since
// this machine has neither.
#include "capturebranch.h"
#include "enginerecorder.h"
#include "testkit.h"
#include "pluginhost.h"
#include "platform/errortext.h"
#include "pooledthreads.h"
#include "sourcebins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

class CapturePlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two loads of one library, as the program's video and audio slots hold it.
        videoSlot = std::make_unique<LoadedPlugin>("capturesource.so");
        audioSlot = std::make_unique<LoadedPlugin>("capturesource.so");
        ASSERT_TRUE(videoSlot->Loaded()) << videoSlot->Error();
        ASSERT_TRUE(audioSlot->Loaded()) << audioSlot->Error();
        stream.SetAudioFormat(2, 44100);
        stream.params.engine = &engine;
        stream.params.audioBlockBytes = 4096;
        stream.params.width = 160;
        stream.params.height = 120;
        stream.params.frameRate = 10;
    }
    void TearDown() override
    {
        if (audioSlot)
            audioSlot->Close(&stream.params);
        if (videoSlot)
            videoSlot->Close(&stream.params);
    }

    void Name(char16_t (&field)[kTextChars], const std::string& name) { CopyText(field, Utf8ToUtf16(name).c_str()); }

    TestStream stream;
    EngineRecorder engine;
    std::unique_ptr<LoadedPlugin> videoSlot, audioSlot;
};

TEST_F(CapturePlugin, BothSlotsOnOneRecordWithDevicesThatAreNotThere)
{
    struct Case {
        std::string video, audio;  // empty: that kind is not a capture device
    };
    const Case cases[] = {
        {"No Such Camera", "No Such Microphone"},
        {"?", "?"},  // what the program hands on from an empty device list
        {"", "No Such Microphone"},
        {"No Such Camera", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.video + " / " + c.audio);
        stream.status.Clear();
        StreamParams& p = stream.params;
        p.videoCapture = c.video.empty() ? 0 : 1;
        p.audioCapture = c.audio.empty() ? 0 : 1;
        Name(p.videoSourceName, c.video);
        Name(p.audioSourceName, c.audio);
        // Both flags and names are in the record before the first open.
        videoSlot->Open(&p);
        void* videoCallback = p.videoCallback;
        void* audioCallback = p.audioCallback;
        EXPECT_EQ(videoCallback != nullptr, p.videoCapture == 1);
        EXPECT_EQ(audioCallback != nullptr, p.audioCapture == 1);
        std::vector<std::string> expected;
        if (p.videoCapture)
            expected.push_back("Cannot find the video capture device \"" + c.video + "\".");
        if (p.audioCapture)
            expected.push_back("Cannot find the audio capture device \"" + c.audio + "\".");
        EXPECT_EQ(stream.status.Texts(), expected);

        // The second open changes nothing.
        audioSlot->Open(&p);
        EXPECT_EQ(p.videoCallback, videoCallback);
        EXPECT_EQ(p.audioCallback, audioCallback);
        EXPECT_EQ(stream.status.Texts(), expected);
        EXPECT_EQ(p.tunerPresent, 0);
        EXPECT_EQ(p.tuner, nullptr);

        // The audio slot's close ends the work; the video slot's finds nothing left.
        audioSlot->Close(&p);
        EXPECT_EQ(p.videoCallback, nullptr);
        EXPECT_EQ(p.audioCallback, nullptr);
        videoSlot->Close(&p);
        EXPECT_EQ(engine.VideoCount(), 0u);
    }
}

// The engine's side of a device pipeline: what the callbacks hand on.
class DevicePipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(GstStartFramework());
        std::memset(&params, 0, sizeof params);
        params.engine = &engine;
    }

    // A stand-in device: a bin with the one source pad a device element has.
    static GstElement* Element(const char* description)
    {
        GError* error = nullptr;
        GstElement* element = gst_parse_bin_from_description(description, TRUE, &error);
        if (error)
            g_error_free(error);
        return element;
    }

    StreamParams params;
    EngineRecorder engine;
};

TEST_F(DevicePipeline, PicturesAtTheStreamSizeAndRateFromADeviceOfAnotherSizeAndRate)
{
    // Two seconds of a device that gives 640x480 at 30 pictures a second in YUY2, as webcams do; the
    // stream is wider than 4:3 and takes 10 a second. The rate is held by the pictures' own times,
    // so the count does not depend on how busy the machine is.
    params.width = 174;  // rows of 522 bytes, padded to 524 on the way
    params.height = 120;
    params.frameRate = 10;
    CVideoIn callback(&params);
    CCaptureBranch branch;
    GstElement* device = Element("videotestsrc num-buffers=60 pattern=white ! "
                                 "capsfilter caps=\"video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\"");
    ASSERT_TRUE(device);
    ASSERT_TRUE(branch.Open(&params, GstMedia::kVideo, MakeVideoSourceBin(device, params), &callback));
    ASSERT_TRUE(branch.Run());
    ASSERT_TRUE(testkit::Eventually([&] { return engine.VideoCount() >= 19; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    branch.Stop();

    std::lock_guard<std::mutex> lock(engine.mutex);
    EXPECT_LE(engine.video.size(), 21u);
    for (const auto& call : engine.video) {
        ASSERT_EQ(call.bytes.size(), size_t(174 * 120 * 3));
        // White to the edges: the 4:3 picture is stretched to the frame, not bordered.
        EXPECT_GE(*std::min_element(call.bytes.begin(), call.bytes.end()), 240);
    }
}

TEST_F(DevicePipeline, SoundInTheStreamsFormatInWholeBlocks)
{
    // A microphone that gives 48 kHz stereo floats; the stream takes 22050 Hz mono 16-bit.
    WAVEFORMATEX format{1, 1, 22050, 44100, 2, 16, 0};
    params.audioFormat = &format;
    params.audioBlockBytes = 2304;  // 1152 samples
    CAudioIn callback(&params);
    CCaptureBranch branch;
    GstElement* device =
        Element("audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! "
                "capsfilter caps=\"audio/x-raw,format=F32LE,rate=48000,channels=2\"");
    ASSERT_TRUE(device);
    ASSERT_TRUE(branch.Open(&params, GstMedia::kAudio, MakeAudioSourceBin(device, format), &callback));
    ASSERT_TRUE(branch.Run());
    // Half a second of sound.
    ASSERT_TRUE(testkit::Eventually([&] {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.audio.size() >= 5;
    }));
    branch.Stop();

    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const auto& call : engine.audio)
        ASSERT_EQ(call.bytes.size(), 2304u);
    // A 440 Hz sine at 22050 Hz mono: a full swing, and 20 to 21 samples from one upward zero
    // crossing to the next (stereo or another rate would give a different count).
    std::vector<int16_t> samples(engine.audio.back().bytes.size() / 2);
    std::memcpy(samples.data(), engine.audio.back().bytes.data(), samples.size() * 2);
    int16_t peak = 0;
    std::vector<size_t> rises;
    for (size_t i = 1; i < samples.size(); ++i) {
        peak = std::max<int16_t>(peak, samples[i]);
        if (samples[i - 1] < 0 && samples[i] >= 0)
            rises.push_back(i);
    }
    EXPECT_GT(peak, 8000);
    ASSERT_GE(rises.size(), 3u);
    double period = double(rises.back() - rises.front()) / double(rises.size() - 1);
    EXPECT_NEAR(period, 22050.0 / 440.0, 1.0);
}

}  // namespace
