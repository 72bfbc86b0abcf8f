/*
 * Looks a device up by exact name in the shared list and makes its source element, with its V4L2
 * node where known.
 */
#include "capturedevice.h"

#include "devicelist.h"

namespace {

// The V4L2 node of a device, from the properties its provider gives.
std::string V4l2Path(GstDevice* device)
{
    std::string path;
    GstStructure* properties = gst_device_get_properties(device);
    if (!properties)
        return path;
    const char* api = gst_structure_get_string(properties, "device.api");
    const char* node = gst_structure_get_string(properties, "api.v4l2.path");
    // device.path counts only when device.api is v4l2, so another kind of path is not taken for a
    // V4L2 node.
    if (!node && api && g_str_equal(api, "v4l2"))
        node = gst_structure_get_string(properties, "device.path");
    // The string belongs to properties, so it is copied before the free.
    if (node)
        path = node;
    gst_structure_free(properties);
    return path;
}

}  // namespace

bool FindCaptureDevice(const char* deviceClass, const std::string& name, FoundDevice& found)
{
    found = FoundDevice{};
    for (const CaptureDevice& device : ListCaptureDevices(deviceClass)) {
        if (device.name != name)
            continue;
        if (GstElement* element = device.CreateElement()) {
            found.element = element;
            if (device.device)
                found.v4l2Path = V4l2Path(device.device.get());
        }
        // The first match ends the search even when its element cannot be made.
        break;
    }
    return found.element != nullptr;
}
