/*
 * Sets a V4L2 device's analog TV tuner to a channel from a fixed frequency table and reads back
 * where it stands. Create picks the tuner behind the first TV input, and the constructor fixes its
 * frequency step, which Tune and ReadFrequencyHz use to convert between Hz and driver units. The
 * public calls that reach the driver take lock_ and then use the private helpers, which expect it
 * held and do not lock themselves. Failures come back as kTunerFailed.
 */
#include "v4l2tuner.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// How long AutoTune lets the tuner settle on a new carrier before it trusts the signal reading.
constexpr int kSettlePolls = 10;
// Ten polls of 20 ms keep AutoTune waiting about 200 ms at most.
constexpr auto kSettleStep = std::chrono::milliseconds(20);
// Drivers report 0 to 65535; most give all or nothing, some a level: half way counts as a signal.
constexpr int32_t kSignalFound = 0x8000;

constexpr int64_t MHz(double value) { return int64_t(value * 1000000.0 + 0.5); }

}  // namespace

CV4l2Device::~CV4l2Device()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::unique_ptr<CV4l2Device> CV4l2Device::Open(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_unique<CV4l2Device>(fd);
}

// A signal that arrives during the call makes ioctl fail with EINTR although the device is fine,
// so the request is repeated; other errors go to the caller.
int CV4l2Device::Ioctl(unsigned long request, void* arg)
{
    int answer;
    do
        answer = ::ioctl(fd_, request, arg);
    while (answer < 0 && errno == EINTR);
    return answer;
}

namespace channelplan {

int64_t VideoCarrierHz(int32_t channel)
{
    // Runs of channels 6 MHz apart: first channel, its carrier, last channel.
    struct Run {
        int32_t first, last;
        double firstMHz;
    };
    // Channel 24 falls in the run from 23: 217.25 + 1 x 6 = 223.25 MHz. The runs do not rise with
    // the channel number: 95 (91.25 MHz) lies far below 94 (643.25 MHz).
    static constexpr Run kRuns[] = {
        {1, 1, 73.25},     {2, 4, 55.25},     {5, 6, 77.25},    {7, 13, 175.25},
        {14, 22, 121.25},  {23, 94, 217.25},  {95, 99, 91.25},  {100, 125, 649.25},
    };
    for (const Run& run : kRuns)
        if (channel >= run.first && channel <= run.last)
            return MHz(run.firstMHz) + int64_t(channel - run.first) * MHz(6.0);
    return 0;
}

}  // namespace channelplan

CV4l2Tuner::CV4l2Tuner(std::unique_ptr<CV4l2Device> device, uint32_t index, uint32_t capability)
    : device_(std::move(device)), index_(index)
{
    // Held in thousandths of a hertz so that the 62.5 Hz step stays a whole number.
    if (capability & V4L2_TUNER_CAP_1HZ)
        unitHz_x1000_ = 1000;
    else if (capability & V4L2_TUNER_CAP_LOW)
        unitHz_x1000_ = 62500;
    else
        unitHz_x1000_ = 62500000;
}

CV4l2Tuner::~CV4l2Tuner() = default;

std::unique_ptr<CV4l2Tuner> CV4l2Tuner::Create(std::unique_ptr<CV4l2Device> device)
{
    if (!device)
        return nullptr;
    v4l2_capability cap{};
    if (device->Ioctl(VIDIOC_QUERYCAP, &cap) < 0)
        return nullptr;
    // capabilities covers the whole physical device; device_caps, when the driver fills it, covers
    // just this node.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_TUNER))
        return nullptr;
    // The tuner that feeds a TV input; radio tuners and inputs without a tuner do not count.
    for (uint32_t i = 0; i < 64; ++i) {
        v4l2_input input{};
        input.index = i;
        // The driver refuses the first index past its last input, which ends the search.
        if (device->Ioctl(VIDIOC_ENUMINPUT, &input) < 0)
            break;
        if (input.type != V4L2_INPUT_TYPE_TUNER)
            continue;
        v4l2_tuner tuner{};
        tuner.index = input.tuner;
        if (device->Ioctl(VIDIOC_G_TUNER, &tuner) < 0 || tuner.type != V4L2_TUNER_ANALOG_TV)
            continue;
        return std::unique_ptr<CV4l2Tuner>(new CV4l2Tuner(std::move(device), input.tuner, tuner.capability));
    }
    return nullptr;
}

int32_t CV4l2Tuner::Tune(int32_t channel)
{
    int64_t hz = channelplan::VideoCarrierHz(channel);
    if (hz == 0)
        return kTunerFailed;
    v4l2_frequency frequency{};
    frequency.tuner = index_;
    frequency.type = V4L2_TUNER_ANALOG_TV;
    // Rounded to the nearest step: channel 2 is 55250000 Hz, which in 62.5 kHz steps gives 884.
    frequency.frequency = uint32_t((hz * 1000 + int64_t(unitHz_x1000_) / 2) / int64_t(unitHz_x1000_));
    return device_->Ioctl(VIDIOC_S_FREQUENCY, &frequency) < 0 ? kTunerFailed : kTunerOk;
}

bool CV4l2Tuner::ReadFrequencyHz(int64_t* hz)
{
    v4l2_frequency frequency{};
    frequency.tuner = index_;
    if (device_->Ioctl(VIDIOC_G_FREQUENCY, &frequency) < 0)
        return false;
    *hz = (int64_t(frequency.frequency) * int64_t(unitHz_x1000_) + 500) / 1000;
    return true;
}

// The first group that shares a bit with the device's standard wins. On channel 2 with NTSC the
// sound lies at 55.25 + 4.5 = 59.75 MHz.
int64_t CV4l2Tuner::SoundOffsetHz()
{
    v4l2_std_id standard = 0;
    if (device_->Ioctl(VIDIOC_G_STD, &standard) == 0) {
        if (standard & V4L2_STD_MN)
            return MHz(4.5);
        if (standard & (V4L2_STD_B | V4L2_STD_GH))
            return MHz(5.5);
        if (standard & V4L2_STD_PAL_I)
            return MHz(6.0);
        if (standard & (V4L2_STD_DK | V4L2_STD_L))
            return MHz(6.5);
    }
    return MHz(4.5);  // the plan's own standard
}

int32_t CV4l2Tuner::put_Channel(int32_t channel, int32_t, int32_t)
{
    std::lock_guard<std::mutex> hold(lock_);
    return Tune(channel);
}

int32_t CV4l2Tuner::ChannelMinMax(int32_t* channelMin, int32_t* channelMax)
{
    if (!channelMin || !channelMax)
        return kTunerFailed;
    *channelMin = channelplan::kFirst;
    *channelMax = channelplan::kLast;
    return kTunerOk;
}

int32_t CV4l2Tuner::AutoTune(int32_t channel, int32_t* found)
{
    if (!found)
        return kTunerFailed;
    *found = 0;
    std::lock_guard<std::mutex> hold(lock_);
    if (Tune(channel) != kTunerOk)
        return kTunerFailed;
    // The lock stays held through the polls, so other calls wait for them to end. Finding no
    // signal is still a success, with found left at 0.
    for (int poll = 0; poll < kSettlePolls; ++poll) {
        v4l2_tuner tuner{};
        tuner.index = index_;
        if (device_->Ioctl(VIDIOC_G_TUNER, &tuner) < 0)
            return kTunerFailed;
        if (tuner.signal >= kSignalFound) {
            *found = 1;
            break;
        }
        std::this_thread::sleep_for(kSettleStep);
    }
    return kTunerOk;
}

int32_t CV4l2Tuner::get_VideoFrequency(int32_t* hz)
{
    if (!hz)
        return kTunerFailed;
    std::lock_guard<std::mutex> hold(lock_);
    int64_t value = 0;
    if (!ReadFrequencyHz(&value) || value > INT32_MAX)
        return kTunerFailed;
    *hz = int32_t(value);
    return kTunerOk;
}

int32_t CV4l2Tuner::get_AudioFrequency(int32_t* hz)
{
    if (!hz)
        return kTunerFailed;
    std::lock_guard<std::mutex> hold(lock_);
    int64_t value = 0;
    if (!ReadFrequencyHz(&value))
        return kTunerFailed;
    value += SoundOffsetHz();
    // The result is a signed 32-bit count, so a value above about 2147 MHz fails instead of
    // wrapping.
    if (value > INT32_MAX)
        return kTunerFailed;
    *hz = int32_t(value);
    return kTunerOk;
}
