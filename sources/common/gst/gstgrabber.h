// The sample grabber: what the engine is fed from a pipeline, and the record steps that announce the
// format it connected.
#pragma once

#include "gstframework.h"

#include <gst/video/video.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// The sample grabber: a bin that converts what it is given to the grabber's type and hands every
// sample to its callback (CVideoIn, CAudioIn; null: nothing is handed on) on the streaming thread.
// Video: RGB24 (blue, green, red), bottom-up rows, each padded to a multiple of 4 bytes, from the
// decoder's 4:2:0 with the BT.601 coefficients the engine converts back with.
// Audio: 16-bit interleaved PCM at the stream's own rate, mono or stereo (what FLV can carry), each
// buffer once its last sample is due.
// Samples arrive at the pace of the pipeline's clock; none is handed on before Arm.
class CGstGrabber {
public:
    static std::unique_ptr<CGstGrabber> Create(GstMedia media, CCallback* callback, GstResult& result);
    ~CGstGrabber();
    CGstGrabber(const CGstGrabber&) = delete;
    CGstGrabber& operator=(const CGstGrabber&) = delete;

    GstMedia Media() const { return media_; }
    GstElement* Element() const { return bin_.get(); }
    // Whether a decoded stream reaches the grabber's input.
    bool IsInputConnected() const;
    // Whether the grabber's type has been settled with its upstream.
    bool HasFormat() const;
    // The connected type, once the pipeline is ready to run. False while there is none.
    bool ReadAudioFormat(WAVEFORMATEX& format) const;
    // Width, height and the frame time in 100 ns units (0 when the stream does not say).
    bool ReadVideoFormat(int32_t& width, int32_t& height, int64_t& avgTimePerFrame) const;

    void Arm() { armed_.store(true, std::memory_order_release); }
    void Disarm() { armed_.store(false, std::memory_order_release); }

private:
    CGstGrabber(GstMedia media, CCallback* callback) : media_(media), callback_(callback) {}
    static GstFlowReturn OnNewSample(GstElement* sink, gpointer self);
    GstFlowReturn Deliver(GstSample* sample);
    // Sound is handed on once the buffer's last sample is due, as a capture device hands it on once
    // made, so the engine takes every source's block the same way. False: the pipeline is stopping.
    bool WaitForEnd(GstSample* sample, GstBuffer* buffer);
    void DeliverPicture(GstSample* sample, GstBuffer* buffer);
    GstCaps* ConnectedCaps() const;

    GstMedia media_;
    CCallback* callback_;
    GstElementPtr bin_;
    GstElement* sink_ = nullptr;  // inside bin_
    std::atomic<bool> armed_{false};

    // Pictures: the decoder's 4:2:0 turned into bottom-up BGR in one pass, into a frame kept between
    // samples (made again only when the size changes). Used by the streaming thread alone.
    std::vector<uint8_t> picture_;
    int pictureWidth_ = 0, pictureHeight_ = 0;
    GstCaps* pictureCaps_ = nullptr;  // a reference to the caps pictureInfo_ was read from
    GstVideoInfo pictureInfo_{};
    bool pictureInfoValid_ = false;
};

// The record steps of a source whose pipeline is ready to run:
// the connected sound format copied over the record's WAVEFORMATEX, then the engine's OnAudioFormat;
bool GstAnnounceAudioFormat(StreamParams* params, const CGstGrabber& grabber);
// the connected picture size into width, height and previewRect's size, the frame rate from the frame
// time, then the engine's OnVideoFormat. Both false, the record unchanged, without a connected type.
bool GstAnnounceVideoFormat(StreamParams* params, const CGstGrabber& grabber);
