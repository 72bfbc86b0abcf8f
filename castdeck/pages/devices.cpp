/*
 * Asks for the names of capture devices and appends them to a combo box, yielding none when
 * GStreamer cannot start.
 */
#include "devices.h"

#include "devicelist.h"

#include <QComboBox>

#include <gst/gst.h>

std::vector<std::string> CDevice::DeviceNames(int category)
{
    std::vector<std::string> names;
    // Unlike gst_init, this reports failure instead of ending the program, and repeated calls are
    // harmless.
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return names;
    // Taken when the page is made.
    for (const CaptureDevice& device : ListCaptureDevices(category == kVideoInput ? "Video/Source" : "Audio/Source"))
        names.push_back(device.name);
    return names;
}

// The list is not cleared first, so a second call repeats the names.
void CDevice::Enumerate(QComboBox* list, int category)
{
    for (const std::string& name : DeviceNames(category)) {
        if (list)
            list->addItem(QString::fromStdString(name));
    }
}

void CDevice::ListDevices(QComboBox* list, int category) { Enumerate(list, category); }
