// An engine stand-in for the frame's unit tests: records what a source hands it, byte for byte.
#pragma once

#include "streamparams.h"

#include <cstdint>
#include <mutex>
#include <vector>

// Sources may call in from their own threads, so each callback takes the mutex. A test that reads
// the fields while a source still runs must hold it too, but not around VideoCount, which locks it
// itself.
class EngineRecorder : public INetworkCallback {
public:
    struct Call {
        // Kept only to compare addresses, which shows whether a source copied; the memory may be
        // gone later, so read bytes instead.
        const uint8_t* data;
        std::vector<uint8_t> bytes;
    };

    void OnVideoFrame(uint8_t* data, int size) override { Keep(video, data, size); }
    void OnAudioBlock(const uint8_t* data, int size) override { Keep(audio, data, size); }
    void OnFlvTag() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++tags;
    }
    void OnVideoFormat() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++videoFormats;
    }
    void OnAudioFormat() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++audioFormats;
    }

    size_t VideoCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return video.size();
    }

    std::mutex mutex;
    std::vector<Call> video, audio;
    int tags = 0, videoFormats = 0, audioFormats = 0;

private:
    void Keep(std::vector<Call>& calls, const uint8_t* data, int size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({data, std::vector<uint8_t>(data, data + size)});
    }
};
