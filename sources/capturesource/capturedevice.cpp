#include "capturedevice.h"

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
    if (!node && api && g_str_equal(api, "v4l2"))
        node = gst_structure_get_string(properties, "device.path");
    if (node)
        path = node;
    gst_structure_free(properties);
    return path;
}

}  // namespace

bool FindCaptureDevice(const char* deviceClass, const std::string& name, FoundDevice& found)
{
    found = FoundDevice{};
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    if (!monitor)
        return false;
    gst_device_monitor_add_filter(monitor, deviceClass, nullptr);
    // Not started: the list is probed once, here.
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* item = devices; item && !found.element; item = item->next) {
        GstDevice* device = GST_DEVICE(item->data);
        gchar* displayName = gst_device_get_display_name(device);
        bool match = displayName && name == displayName;
        g_free(displayName);
        if (!match)
            continue;
        if (GstElement* element = gst_device_create_element(device, nullptr)) {
            found.element = element;
            found.v4l2Path = V4l2Path(device);
        }
        break;
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return found.element != nullptr;
}
