// The video encoder: bottom-up BGR24 frames to H.263 of FLV (FFmpeg's "flv") or H.264 (libx264),
// one encoded frame out for each frame in.
#pragma once

#include "avlibs.h"
#include "streamparams.h"

#include <cstdint>

// Chosen by bench/castcore/x264presets for 800 x 600 at 30 fps on one core (see there).
constexpr const char* kX264Preset = "veryfast";

class CVideoEncoder : public CAvUtil, public CAvCodec {
public:
    static constexpr int kConfigCapacity = 4096;

    CVideoEncoder() = default;
    // Frees the libraries only; the owner closes the codec first.
    ~CVideoEncoder() override = default;

    // 1 when the encoder is open for the record's size, frame rate (at most kMaxFrameRate) and codec,
    // else 0. For H.264 it also publishes the configuration record in StreamParams::videoConfig.
    int Open(StreamParams* params);
    // Converts and encodes one frame (the size of the last Open; exactly width * height * 3 bytes are
    // read) with its number pts in frames of the rate (rising; gaps are frames left out) and returns
    // the first encoded frame that is ready, as Receive does.
    int Encode(const uint8_t* frame, int64_t pts, uint8_t* output, int capacity, int* keyFrame,
               int64_t* framePts = nullptr);
    // The next ready encoded frame: its byte count in output, its key-frame flag and the number it
    // was given; 0 or less when none is ready. A result greater than capacity means it does not fit:
    // nothing was copied, and a call with a buffer of that many bytes returns it. H.264 frames come
    // out with 4-byte unit lengths, the form the configuration record announces.
    int Receive(uint8_t* output, int capacity, int* keyFrame, int64_t* framePts = nullptr);
    // Fills picture from the frame; flip: the frame is stored bottom row first.
    void ToYuv420(const uint8_t* frame, bool flip);
    void Close();
    // 0 when the record was built from the codec's global header and published, -1 when not.
    int BuildAvcConfig(StreamParams* params);
    // The first start code at or after offset in the codec's global header, -1 when none.
    int FindStartCode(int offset);

    bool IsOpen() const { return ready_; }
    // The frame size Encode reads (the record's size at the last Open).
    int FrameWidth() const { return frameWidth_; }
    int FrameHeight() const { return frameHeight_; }
    // The frame rate of the last Open.
    int32_t FrameRate() const { return frameRate_; }

    const AVCodec* codec = nullptr;
    AVCodecContext* context = nullptr;
    AVFrame* picture = nullptr;
    uint8_t configRecord[kConfigCapacity] = {};
    int unitStart = 0;
    int spsStart = -1;
    int ppsStart = -1;
    // The x264 preset Open uses; benchmarks try others.
    const char* x264Preset = kX264Preset;

private:
    AVPacket* packet_ = nullptr;
    bool pending_ = false;  // packet_ holds a frame not yet handed out
    bool ready_ = false;
    bool avc_ = false;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    int32_t frameRate_ = 0;
};
