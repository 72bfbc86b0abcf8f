// Capture devices for a machine that has none: a device provider registered with GStreamer in the
// test program, so that the device monitor lists "Test Camera" (GStreamer's live test picture, 640x480
// YUY2 at 30 a second, as a webcam gives it) and "Test Microphone" (a live 440 Hz tone, 48 kHz stereo)
// next to whatever real devices there are. The plug-in loaded into the test program finds them by
// name as it would find real ones.
#pragma once

#include <gst/gst.h>

#include <string>

namespace testdevices {

constexpr const char* kCamera = "Test Camera";
constexpr const char* kMicrophone = "Test Microphone";

struct TestCaptureDevice {
    GstDevice parent;
};
struct TestCaptureDeviceClass {
    GstDeviceClass parent;
};
G_DEFINE_TYPE(TestCaptureDevice, test_capture_device, GST_TYPE_DEVICE)

inline GstElement* CreateElement(GstDevice* device, const gchar*)
{
    gchar* name = gst_device_get_display_name(device);
    bool camera = name && std::string(name) == kCamera;
    g_free(name);
    const char* description =
        camera ? "videotestsrc is-live=true pattern=smpte ! "
                 "capsfilter caps=\"video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\""
               : "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! "
                 "capsfilter caps=\"audio/x-raw,format=F32LE,rate=48000,channels=2\"";
    // A bin with the one source pad a device element has.
    return gst_parse_bin_from_description(description, TRUE, nullptr);
}

static void test_capture_device_class_init(TestCaptureDeviceClass* type)
{
    reinterpret_cast<GstDeviceClass*>(type)->create_element = &CreateElement;
}
static void test_capture_device_init(TestCaptureDevice*) {}

struct TestCaptureProvider {
    GstDeviceProvider parent;
};
struct TestCaptureProviderClass {
    GstDeviceProviderClass parent;
};
G_DEFINE_TYPE(TestCaptureProvider, test_capture_provider, GST_TYPE_DEVICE_PROVIDER)

inline GstDevice* MakeDevice(const char* name, const char* deviceClass, const char* caps)
{
    GstCaps* deviceCaps = gst_caps_from_string(caps);
    auto device = static_cast<GstDevice*>(g_object_new(test_capture_device_get_type(), "display-name", name,
                                                       "device-class", deviceClass, "caps", deviceCaps, nullptr));
    gst_caps_unref(deviceCaps);
    return device;
}

inline GList* Probe(GstDeviceProvider*)
{
    GList* devices = nullptr;
    devices = g_list_append(devices, MakeDevice(kCamera, "Video/Source", "video/x-raw"));
    devices = g_list_append(devices, MakeDevice(kMicrophone, "Audio/Source", "audio/x-raw"));
    return devices;
}

static void test_capture_provider_class_init(TestCaptureProviderClass* type)
{
    auto provider = reinterpret_cast<GstDeviceProviderClass*>(type);
    provider->probe = &Probe;
    gst_device_provider_class_set_static_metadata(provider, "Test capture devices", "Source/Audio/Video",
                                                  "A camera and a microphone made of test sources", "Castdeck");
}
static void test_capture_provider_init(TestCaptureProvider*) {}

inline gboolean RegisterProvider(GstPlugin* plugin)
{
    return gst_device_provider_register(plugin, "testcaptureprovider", GST_RANK_PRIMARY,
                                        test_capture_provider_get_type());
}

// Registers the provider once for the program; GStreamer must have been started.
inline bool Register()
{
    static const bool registered =
        gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "testcapturedevices",
                                   "Capture devices made of test sources", &RegisterProvider, "1.0", "LGPL",
                                   "castdeck-tests", "castdeck-tests", "castdeck");
    return registered;
}

}  // namespace testdevices
