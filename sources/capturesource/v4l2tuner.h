// The TV tuner of a V4L2 capture device, driven through the five calls of the tuner dialog.
#pragma once

#include "tuner.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// One open V4L2 device node. Ioctl is the one way the tuner talks to the driver.
class CV4l2Device {
public:
    explicit CV4l2Device(int fd) : fd_(fd) {}
    CV4l2Device(const CV4l2Device&) = delete;
    CV4l2Device& operator=(const CV4l2Device&) = delete;
    virtual ~CV4l2Device();

    // Opens the node for control calls; null when it cannot be opened.
    static std::unique_ptr<CV4l2Device> Open(const std::string& path);

    // The driver's answer: 0 on success, -1 with errno set on failure.
    virtual int Ioctl(unsigned long request, void* arg);

private:
    int fd_;
};

// Channels are numbered as in the North American cable plan (1 to 125), a contiguous range, so that
// a scan that steps through it finds every channel tunable. The sound carrier follows the video
// carrier at the distance of the device's current TV standard.
namespace channelplan {
constexpr int32_t kFirst = 1;
constexpr int32_t kLast = 125;
// The video carrier of a channel in Hz; 0 outside the plan.
int64_t VideoCarrierHz(int32_t channel);
}  // namespace channelplan

class CV4l2Tuner : public IAMTVTuner {
public:
    // A tuner over the device's first TV tuner input; null when the device has none.
    static std::unique_ptr<CV4l2Tuner> Create(std::unique_ptr<CV4l2Device> device);
    ~CV4l2Tuner() override;

    int32_t put_Channel(int32_t channel, int32_t videoSubChannel, int32_t audioSubChannel) override;
    int32_t ChannelMinMax(int32_t* channelMin, int32_t* channelMax) override;
    int32_t AutoTune(int32_t channel, int32_t* found) override;
    int32_t get_VideoFrequency(int32_t* hz) override;
    int32_t get_AudioFrequency(int32_t* hz) override;

private:
    CV4l2Tuner(std::unique_ptr<CV4l2Device> device, uint32_t index, uint32_t capability);
    int32_t Tune(int32_t channel);
    bool ReadFrequencyHz(int64_t* hz);
    int64_t SoundOffsetHz();

    std::mutex lock_;  // the dialog's two threads take turns, never both at once; this makes sure
    std::unique_ptr<CV4l2Device> device_;
    uint32_t index_;
    uint64_t unitHz_x1000_;  // one frequency step of this tuner in mHz (62.5 kHz, 62.5 Hz or 1 Hz)
};
