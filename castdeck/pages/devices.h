// Capture device enumeration (devicelist.h): the names as the capture plug-in finds them, in its
// order.
#pragma once

#include <string>
#include <vector>

class QComboBox;

class CDevice {
public:
    enum Category { kVideoInput = 0, kAudioInput = 1 };

    CDevice() = default;
    virtual ~CDevice() = default;

    // Appends the display name of every device of the category (0: video, any other: audio).
    void ListDevices(QComboBox* list, int category);
    void Enumerate(QComboBox* list, int category);

    // The names alone, for callers without a list.
    static std::vector<std::string> DeviceNames(int category);
};
