// Capture devices by the names the program's device lists show (devicelist.h): the first match in the
// list's order when two devices share a name.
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
