// The capture devices of a class ("Video/Source", "Audio/Source"): the one list both the program's
// device boxes and the capture plug-in read, so that a name picked in one is found by the other.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

struct GstDeviceUnref {
    void operator()(GstDevice* device) const { gst_object_unref(device); }
};

struct CaptureDevice {
    std::string name;                                   // the display name
    std::unique_ptr<GstDevice, GstDeviceUnref> device;  // a GStreamer device provider's device, or
    std::string soundSource;                            // a PulseAudio source, by its server's name for it

    // The device's source element, a floating reference; null when it cannot be made.
    GstElement* CreateElement() const;
};

// GStreamer's device monitor's list: its providers in rank order, leaving out the providers another
// provider hides, each provider's devices in its own order. PulseAudio's sources are asked of the
// sound server here rather than of GStreamer's provider, which keeps the connection (and a descriptor
// when no server answers) of every listing, but in that provider's order. The framework must have
// been started.
std::vector<CaptureDevice> ListCaptureDevices(const char* deviceClass);
