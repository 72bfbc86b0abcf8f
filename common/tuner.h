// The TV tuner as the program's tuner dialog drives it: five calls, each returning a result code that
// is a success when not negative. The capture plug-in publishes one in the stream record while it is
// open; the dialog calls it from the GUI thread and from its scan thread, so an implementation must
// allow calls from any thread (one at a time).
#pragma once

#include <cstdint>

class IAMTVTuner {
public:
    virtual ~IAMTVTuner() = default;
    // Tunes a channel; -1 subchannels are the tuner's defaults.
    virtual int32_t put_Channel(int32_t channel, int32_t videoSubChannel, int32_t audioSubChannel) = 0;
    virtual int32_t ChannelMinMax(int32_t* channelMin, int32_t* channelMax) = 0;
    // Fine-tunes a channel; found is non-zero when a signal is there.
    virtual int32_t AutoTune(int32_t channel, int32_t* found) = 0;
    // Carrier frequencies in Hz.
    virtual int32_t get_VideoFrequency(int32_t* hz) = 0;
    virtual int32_t get_AudioFrequency(int32_t* hz) = 0;
};

constexpr int32_t kTunerOk = 0;
constexpr int32_t kTunerFailed = -1;
