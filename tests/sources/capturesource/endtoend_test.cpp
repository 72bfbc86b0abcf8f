// The capture plug-in end to end: its device lists against GStreamer's device monitor, which the
// program listed through before (a stored choice is a place in that list, and the plug-in takes the
// first device of a name); a camera and a microphone found by their listed names, opened in both slots
// of one record as the program does, streamed by the real castcore in pull mode, and read back by
// ffprobe; a sound server that goes away while its device streams.
#include "capturedevice.h"
#include "devicelist.h"
#include "gstframework.h"
#include "pooledthreads.h"
#include "soundserver.h"
#include "sourcehost.h"
#include "testdevices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// What the source element of a device reads from: the sound server's name for it, or the element's
// kind for devices of other providers.
std::string ElementDevice(GstElement* element)
{
    if (!element)
        return "(none)";
    std::string what = GST_OBJECT_NAME(gst_element_get_factory(element));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device")) {
        gchar* device = nullptr;
        g_object_get(element, "device", &device, nullptr);
        what += std::string(":") + (device ? device : "");
        g_free(device);
    }
    gst_object_unref(gst_object_ref_sink(element));
    return what;
}

struct Listed {
    std::vector<std::string> names, devices;
};

Listed MonitorList(const char* deviceClass)
{
    Listed listed;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, deviceClass, nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* item = devices; item; item = item->next) {
        gchar* name = gst_device_get_display_name(GST_DEVICE(item->data));
        listed.names.emplace_back(name ? name : "");
        g_free(name);
        listed.devices.push_back(ElementDevice(gst_device_create_element(GST_DEVICE(item->data), nullptr)));
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return listed;
}

Listed OurList(const char* deviceClass)
{
    Listed listed;
    for (const CaptureDevice& device : ListCaptureDevices(deviceClass)) {
        listed.names.push_back(device.name);
        listed.devices.push_back(ElementDevice(device.CreateElement()));
    }
    return listed;
}

TEST(CaptureDeviceList, DevicesComeInTheDeviceMonitorsOrder)
{
    if (soundserver::Program().empty())
        GTEST_SKIP() << "PulseAudio (the pulseaudio program) is not installed";
    ASSERT_TRUE(GstStartFramework());
    ASSERT_TRUE(testdevices::Register());  // a provider of its own rank beside the sound server's
    soundserver::Address address;
    // The server lists them in this order; two carry the same name.
    soundserver::Server server(address, {soundserver::NullSink("First_Out"), soundserver::NullSink("Second_Out"),
                                         soundserver::NullSource("Mic_In"), soundserver::NullSource("Mic_In")});
    ASSERT_TRUE(server.Answers()) << "the private PulseAudio server did not start";

    for (const char* deviceClass : {kAudioDeviceClass, kVideoDeviceClass}) {
        SCOPED_TRACE(deviceClass);
        Listed monitor = MonitorList(deviceClass);
        Listed ours = OurList(deviceClass);
        EXPECT_EQ(ours.names, monitor.names);
        EXPECT_EQ(ours.devices, monitor.devices);
    }

    // Of two devices of one name the plug-in opens the one the monitor lists first.
    Listed monitor = MonitorList(kAudioDeviceClass);
    ASSERT_GE(monitor.names.size(), 4u) << "the device monitor does not see the private server's devices";
    FoundDevice found;
    ASSERT_TRUE(FindCaptureDevice(kAudioDeviceClass, "Mic_In", found));
    size_t first = 0;
    while (monitor.names[first] != "Mic_In")
        ++first;
    EXPECT_EQ(ElementDevice(found.element), monitor.devices[first]);
}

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

// The sound server ends while its device streams beside a picture: the status line says so in the
// sound system's words, and the viewers keep getting pictures.
TEST(CaptureEndToEnd, SoundServerGoneWhileStreamingIsShownAndThePicturesGoOn)
{
    if (soundserver::Program().empty())
        GTEST_SKIP() << "PulseAudio (the pulseaudio program) is not installed";
    ASSERT_TRUE(GstStartFramework());
    sourcehost::TempDir dir;
    std::string picture = dir.File("picture.png"), output;
    ASSERT_EQ(sourcehost::Shell("convert -size 176x144 xc:'rgb(200,40,40)' " + picture, &output), 0) << output;
    soundserver::Address address;
    soundserver::Server server(address, {soundserver::NullSource("Mic_In")});
    ASSERT_TRUE(server.Answers()) << "the private PulseAudio server did not start";

    sourcehost::SourceHost host;
    sourcehost::EngineSettings settings;
    settings.frameRate = 10;
    settings.keyFrameInterval = 10;
    settings.haveAudio = 1;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(settings, &why)) << why;
    host.params().audioCapture = 1;
    host.SetVideoSourceName(picture);
    host.SetAudioSourceName("Mic_In");
    ASSERT_TRUE(host.OpenSource("picturesource.so", &why)) << why;
    ASSERT_TRUE(host.OpenSource("capturesource.so", &why)) << why;
    auto viewer = host.Connect();
    ASSERT_TRUE(viewer);
    auto isSound = [](const flvparse::Tag& t) { return t.IsAudio() && t.IsMediaFrame(); };
    ASSERT_TRUE(viewer->WaitForTags(10, isSound)) << host.stream.status.Last();
    ASSERT_TRUE(viewer->WaitForVideoFrames(10)) << host.stream.status.Last();
    ASSERT_TRUE(host.stream.status.Texts().empty()) << host.stream.status.Last();

    server.Stop();
    const auto gone = std::chrono::steady_clock::now();
    // Shown at once in practice; the bound only catches a failure that is never shown.
    ASSERT_TRUE(testkit::Eventually([&] { return !host.stream.status.Texts().empty(); }, 10000))
        << "nothing on the status line after the sound server ended";
    std::printf("status line after %.0f ms: %s\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - gone).count(),
                host.stream.status.Last().c_str());
    // The first failure, in the sound system's words; the stream's own end that follows it is not shown.
    EXPECT_EQ(host.stream.status.Texts(), std::vector<std::string>{"Disconnected: Connection terminated"});

    size_t pictures = 0;
    for (const auto& tag : viewer->Parsed().tags)
        pictures += tag.IsVideo() && tag.IsMediaFrame() ? 1 : 0;
    EXPECT_TRUE(viewer->WaitForVideoFrames(pictures + 20)) << "the pictures stopped with the sound";
    host.Stop();
    // The stop shows nothing further.
    EXPECT_EQ(host.stream.status.Texts().size(), 1u) << host.stream.status.Last();
}

}  // namespace
