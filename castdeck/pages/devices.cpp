#include "devices.h"

#include <QComboBox>

#include <gst/gst.h>

std::vector<std::string> CDevice::DeviceNames(int category)
{
    std::vector<std::string> names;
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return names;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    if (!monitor)
        return names;
    gst_device_monitor_add_filter(monitor, category == kVideoInput ? "Video/Source" : "Audio/Source", nullptr);
    // Without a start the monitor probes once, synchronously: the list is taken when the page is made.
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* item = devices; item; item = item->next) {
        gchar* name = gst_device_get_display_name(GST_DEVICE(item->data));
        if (name)
            names.emplace_back(name);
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return names;
}

void CDevice::Enumerate(QComboBox* list, int category)
{
    for (const std::string& name : DeviceNames(category)) {
        if (list)
            list->addItem(QString::fromStdString(name));
    }
}

void CDevice::ListDevices(QComboBox* list, int category) { Enumerate(list, category); }
