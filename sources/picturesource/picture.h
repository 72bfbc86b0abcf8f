// The picture source: one still picture, loaded once at open, sent to the engine at the frame rate.
#pragma once

#include "pacedworker.h"
#include "sourceframe.h"

#include <cstdint>
#include <memory>

// The most 24-bit pixel bytes a picture may hold: 800 x 600 x 3.
constexpr int64_t kMaxPictureBytes = 1440000;

// Status of the pixel fetch: 0 when the frame is ready; 9 before and after any failure.
constexpr int32_t kPictureReady = 0;
constexpr int32_t kPictureNotLoaded = 9;

// Loads the picture on construction (on the opening thread) and sends it on its own thread.
class CGdiP : public CPacedWorker {
public:
    explicit CGdiP(StreamParams* record);
    ~CGdiP() override;

    // Fills frame with the picture's rows bottom row first, packed B, G, R, from rows given top row
    // first as R, G, B with channels bytes a pixel (3, or 4 with alpha, which is dropped). False when
    // the frame cannot be allocated.
    bool CopyPixels(const uint8_t* pixels, int rowStride, int channels);

    StreamParams* params;
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameSize = 0;
    std::unique_ptr<uint8_t[]> frame;
    int32_t loadStatus = kPictureNotLoaded;

protected:
    uint32_t NextWaitMs() override { return FramePeriodMs(params); }
    bool Turn() override;

private:
    void Load();
    void Report(int kind, intptr_t value) { ForwardReport(params, kind, value); }
};

class CPictureTransmitter : public CTransmitter {
public:
    explicit CPictureTransmitter(StreamParams* record);
    ~CPictureTransmitter() override;

    std::unique_ptr<CGdiP> picture;
};
