// The GStreamer glue of the media, audio, capture and camera sources: a pipeline per source with an
// appsink in the sample grabber's place, the local renderers (sound output with a mute, the video
// overlay into the preview window), the framework's error texts, and a stop that returns only when no
// callback runs any more.
#pragma once

#include "sourceframe.h"
#include "streamparams.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Starts GStreamer once for the process and keeps its libraries loaded for the process's life: the
// plug-ins that use it are unloaded at every stop, and the framework cannot be started a second time
// in one process. False when it cannot start.
bool GstStartFramework();

enum class GstMedia { kAudio, kVideo };

// The outcome of a framework step: code 0 is success; text is the framework's own message for a
// failure, empty when it gave none.
struct GstResult {
    int code = 0;
    std::string text;

    bool Ok() const { return code == 0; }
    static GstResult Failed(std::string text) { return GstResult{1, std::move(text)}; }
};

// Shows the text of a failed step in the status line: the framework's message without a trailing line
// break, or "No error." when it has none. Nothing for a success or without a reporter.
void GstReportError(const StreamParams* params, const GstResult& result);

// Turns a frame time (100 ns units, 0 when unknown) into StreamParams::frameRate; false (the rate
// left alone) when the stream does not say.
bool GstFrameRateFromFrameTime(int64_t avgTimePerFrame, int32_t& frameRate);

// A record text (UTF-16, at most 259 units) as the framework takes names: UTF-8.
std::string GstRecordText(const char16_t (&field)[kTextChars]);

// A GStreamer object reference that is dropped with its owner.
struct GstObjectUnref {
    void operator()(gpointer object) const { if (object) gst_object_unref(object); }
};
using GstElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;

// The sample grabber: a bin that converts what it is given to the grabber's type and hands every
// sample to its callback (CVideoIn, CAudioIn; null: nothing is handed on) on the streaming thread.
// Video: RGB24 (blue, green, red), bottom-up rows, each padded to a multiple of 4 bytes, from the
// decoder's 4:2:0 with the BT.601 coefficients the engine converts back with.
// Audio: 16-bit interleaved PCM at the stream's own rate, mono or stereo (what FLV can carry).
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

// The local sound output: converted, resampled and played on the machine's sound output, through a
// volume element that mutes it. A machine without sound output gets a clocked silent sink in its
// place, so that the file still plays at its own pace.
class CGstAudioRenderer {
public:
    static std::unique_ptr<CGstAudioRenderer> Create(GstResult& result);
    ~CGstAudioRenderer();
    GstElement* Element() const { return bin_.get(); }
    bool IsInputConnected() const;
    void SetMute(bool mute);
    bool Muted() const;

private:
    CGstAudioRenderer() = default;
    GstElementPtr bin_;
    GstElement* volume_ = nullptr;
};

// The video renderer: a video window of its own, a child of the host's window (the preview panel)
// placed inside it, that the video overlay draws into; without a window to draw into (or a display),
// a clocked sink that shows nothing.
class CGstVideoRenderer {
public:
    // window 0: nothing is shown.
    static std::unique_ptr<CGstVideoRenderer> Create(WindowHandle window, const StreamRect& place,
                                                     GstResult& result);
    ~CGstVideoRenderer();
    GstElement* Element() const { return bin_.get(); }
    bool Visible() const { return videoWindow_ != 0; }
    bool IsInputConnected() const;
    // Places the video window inside the host's window; a width or height of 0 hides it.
    void SetPlace(const StreamRect& place);

private:
    CGstVideoRenderer() = default;
    GstElementPtr bin_;
    struct _XDisplay* display_ = nullptr;  // our own connection for the video window
    unsigned long videoWindow_ = 0;
    GstElement* overlay_ = nullptr;  // the sink inside bin_ that draws into it
};

// One pipeline: a source whose streams are decoded and routed, the first of each kind, to that
// kind's renderer and grabber (both when both are set, through a tee); other streams end unused.
class CGstPipeline {
public:
    static std::unique_ptr<CGstPipeline> Create(GstResult& result);
    ~CGstPipeline();
    CGstPipeline(const CGstPipeline&) = delete;
    CGstPipeline& operator=(const CGstPipeline&) = delete;

    // The parts a decoded stream of each kind goes to; either may be null. They must outlive Stop.
    void SetParts(GstMedia media, GstElement* renderer, CGstGrabber* grabber);

    // Builds the pipeline from a file, a URI or a source element (taken over), decodes it, and waits,
    // bounded, until it is ready to run: every stream found, linked, and its type settled. A stream
    // that nothing can decode fails the whole step, as does any error the framework posts.
    GstResult RenderFile(const std::string& path);
    GstResult RenderUri(const std::string& uri);
    GstResult Render(GstElement* source);

    // Arms the grabbers and plays. False when the framework refuses.
    bool Run();
    // Stops every streaming thread: when it returns, no grabber callback runs any more.
    void Stop();

private:
    CGstPipeline() = default;
    static GstBusSyncReply OnBusMessage(GstBus* bus, GstMessage* message, gpointer self);
    static void OnPadAdded(GstElement* decoder, GstPad* pad, gpointer self);
    static void OnUnknownType(GstElement* decoder, GstPad* pad, GstCaps* caps, gpointer self);
    void Route(GstPad* pad);
    // queued: through a queue, on a streaming thread of the branch's own.
    bool LinkBranch(GstPad* pad, GstElement* target, bool queued);
    GstResult WaitReady();
    void Fail(std::string text);
    bool GrabbersHaveFormat();

    struct Parts {
        GstElement* renderer = nullptr;
        CGstGrabber* grabber = nullptr;
        bool routed = false;
    };
    Parts audio_, video_;

    GstElementPtr pipeline_;
    std::mutex mutex_;  // routing state and the first failure, written on streaming threads
    std::condition_variable changed_;
    bool failed_ = false;
    std::string failure_;
    bool undecodable_ = false;
    // A file's streams leave the decoder each on a thread of its own (behind the demuxer's queue) or,
    // alone, on the reading thread: a queue of ours in front of a single part would only add a thread
    // and a hand-over per sample.
    bool fromFile_ = false;
};
