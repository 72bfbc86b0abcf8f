// The stream record every plug-in is handed, and the engine interface it publishes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The PCM format record: packed to its published 18 bytes, since sources copy exactly that many.
#pragma pack(push, 1)
struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

class INetworkCallback;
class CFlvEngine;
class CLogo;
class CFlvFile;
class CErrorHandler;
class IAMTVTuner;

// Window handles are X11 window ids kept in pointer-sized fields.
using WindowHandle = uintptr_t;

constexpr int kTextChars = 260;     // 259 characters and the terminating zero
constexpr int32_t kStatusStopping = 888;

struct StreamRect {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};

struct StreamParams {
    int32_t status;
    int32_t pushMode;
    char host[kTextChars];
    int32_t port;
    int32_t maxClients;
    int32_t clientCount;
    int32_t pushConnected;
    int32_t width;
    int32_t height;
    int32_t frameRate;
    int32_t keyFrameInterval;
    int32_t videoQuality;
    int32_t videoBitRate;
    int32_t audioBitRate;
    WAVEFORMATEX* audioFormat;
    int32_t audioBlockBytes;
    CLogo* logo;
    INetworkCallback* engine;
    CFlvEngine* flvEngine;
    int32_t preview;
    void* videoCallback;
    void* audioCallback;
    char16_t videoSourceName[kTextChars];
    char16_t audioSourceName[kTextChars];
    int32_t haveVideo;
    int32_t haveAudio;
    WindowHandle previewWindow;
    StreamRect previewRect;
    int32_t tunerPresent;
    IAMTVTuner* tuner;
    char playerHost[kTextChars];
    int32_t playerPort;
    char streamUrl[kTextChars];
    int32_t videoCapture;
    int32_t audioCapture;
    CFlvFile* flvFile;
    CErrorHandler* errorHandler;
    int32_t masterStream;
    WindowHandle grabWindow;
    int32_t audioCodec;
    int32_t videoCodec;
    uint8_t* audioConfig;
    int32_t audioConfigSize;
    uint8_t* videoConfig;
    int32_t videoConfigSize;
};

// The record is zeroed with memset and shared with separately built plug-ins: it must stay plain.
static_assert(std::is_standard_layout_v<StreamParams> && std::is_trivially_copyable_v<StreamParams>);

// Counters and flags that one thread writes and another reads (clientCount, pushConnected, status)
// are aligned 32-bit words; these make each access whole and visible without turning the record
// into something memset cannot zero.
inline int32_t LoadShared(const int32_t& field)
{
    return std::atomic_ref<const int32_t>(field).load(std::memory_order_acquire);
}
inline void StoreShared(int32_t& field, int32_t value)
{
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_release);
}

// Copies a text into a record field, cut so that the terminating zero always fits.
void CopyText(char (&field)[kTextChars], const char* text);
void CopyText(char16_t (&field)[kTextChars], const char16_t* text);

// The engine interface, published in StreamParams::engine. Slot order matters to the sources.
class INetworkCallback {
public:
    virtual ~INetworkCallback() = default;
    virtual void OnVideoFrame(uint8_t* data, int size) = 0;
    virtual void OnAudioBlock(const uint8_t* data, int size) = 0;
    virtual void OnFlvTag() = 0;
    virtual void OnVideoFormat() = 0;
    virtual void OnAudioFormat() = 0;
};
