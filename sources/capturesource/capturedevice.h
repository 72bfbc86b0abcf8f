// Capture devices by the names the program's device lists show: GStreamer's device monitor, the
// display name as it gives it, the first match in its order when two devices share a name.
#pragma once

#include <gst/gst.h>

#include <string>

constexpr const char* kVideoDeviceClass = "Video/Source";
constexpr const char* kAudioDeviceClass = "Audio/Source";

struct FoundDevice {
    GstElement* element = nullptr;  // the device's source element, a floating reference for a bin to take
    std::string v4l2Path;           // the V4L2 node behind the device; empty for other kinds
};

// False when no device of the class has that name, or its element cannot be made. The framework
// must have been started.
bool FindCaptureDevice(const char* deviceClass, const std::string& name, FoundDevice& found);
