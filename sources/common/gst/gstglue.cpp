/*
 * Plays a file, a URI or a given source through a GStreamer pipeline and hands decoded sound and
 * pictures to callbacks, with optional local output. The owner creates grabbers and renderers,
 * gives them to CGstPipeline with SetParts, calls one of the Render methods, reads the formats and
 * then calls Run. While Render waits, decoder pads arrive on framework threads and Route links
 * them to the parts; mutex_ guards what those threads share with the waiting one. Grabbers drop
 * samples until Run arms them. The pipeline borrows its parts, so it must go before they do.
 */
#include "gstglue.h"

#include "errorhandler.h"
#include "platform/clock.h"
#include "platform/errortext.h"
#include "yuvtobgr.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>
#include <gst/video/gstvideopool.h>

#include <X11/Xlib.h>

#include <chrono>
#include <dlfcn.h>

namespace {

// How long the opening waits for the pipeline to find, link and settle its streams. Generous: a slow
// or loaded machine, a network camera; the GUI thread waits this long at most.
constexpr int kReadyTimeoutMs = 20000;
constexpr int kReadyPollMs = 20;
constexpr int kErrorGraceMs = 2000;

GstElement* MakeElement(const char* factory, GstResult& result)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element)
        result = GstResult::Failed(gst_error_get_message(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN));
    return element;
}

// The framework's text for an error domain and code, as its elements post it.
std::string FrameworkText(GQuark domain, gint code)
{
    gchar* text = gst_error_get_message(domain, code);
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

void SetFailed(GstResult& result, GQuark domain, gint code)
{
    result = GstResult::Failed(FrameworkText(domain, code));
}

// Builds a bin of the given elements linked in a row, with a ghost "sink" pad on the first one.
// Takes the elements over; null (and every element freed) when one is missing or a link fails.
GstElement* MakeChain(std::initializer_list<GstElement*> elements, GstResult& result)
{
    // The whole list is checked before the first element is added, so callers can pass MakeElement
    // results unchecked. The list must not be empty: its first element gives the bin its sink pad.
    bool complete = true;
    for (GstElement* e : elements)
        complete = complete && e;
    if (!complete) {
        for (GstElement* e : elements)
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        if (result.Ok())
            SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN);
        return nullptr;
    }
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* previous = nullptr;
    for (GstElement* e : elements) {
        gst_bin_add(GST_BIN(bin), e);
        if (previous && !gst_element_link(previous, e)) {
            gst_object_unref(gst_object_ref_sink(bin));
            SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION);
            return nullptr;
        }
        previous = e;
    }
    GstPad* input = gst_element_get_static_pad(*elements.begin(), "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", input));
    gst_object_unref(input);
    // The bin's floating reference becomes a full one that the caller owns, so adding the bin to a
    // pipeline takes a second reference and the grabber or renderer keeps its own.
    return GST_ELEMENT(gst_object_ref_sink(bin));
}

bool BinInputConnected(GstElement* bin)
{
    if (!bin)
        return false;
    GstPad* pad = gst_element_get_static_pad(bin, "sink");
    if (!pad)
        return false;
    bool linked = gst_pad_is_linked(pad);
    gst_object_unref(pad);
    return linked;
}

// A sink that keeps the pace of the clock and shows or plays nothing.
GstElement* MakeClockedNullSink(GstResult& result)
{
    GstElement* sink = MakeElement("fakesink", result);
    if (sink)
        g_object_set(sink, "sync", TRUE, nullptr);
    return sink;
}

// Readies a sink on its own to learn whether the machine has what it needs (a display, a sound
// output); the sink is back at rest either way.
bool SinkUsable(GstElement* sink)
{
    bool usable = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(sink, GST_STATE_NULL);
    return usable;
}

// A stream played at its own pace needs a fraction of one core to decode; the decoder's extra threads
// (one per core by default) only add wake-ups and hand-offs that cost more CPU time than they save.
void OnDecoderElementAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    // The signal reports parsers and other elements too, and some decoders have no such property;
    // setting an unknown property would log a warning.
    if (GST_IS_VIDEO_DECODER(element) && g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", 1, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

bool GstStartFramework()
{
    // A static local runs the start once even with several threads calling, and its outcome,
    // failure included, stays for later calls.
    static const bool started = [] {
        // The plug-ins that start the framework are unloaded at every stop; the framework's types stay
        // registered in the type system, so its libraries must stay too.
        for (const char* name : {"libgstreamer-1.0.so.0", "libgstbase-1.0.so.0", "libgstapp-1.0.so.0",
                                 "libgstvideo-1.0.so.0", "libgstaudio-1.0.so.0", "libgobject-2.0.so.0",
                                 "libglib-2.0.so.0"}) {
            // NOLOAD finds a library only if it is already loaded; NODELETE then keeps it mapped
            // although the handle is closed at once.
            if (void* pinned = dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
                dlclose(pinned);
        }
        GError* error = nullptr;
        bool ok = gst_init_check(nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
        return ok;
    }();
    return started;
}

void GstReportError(const StreamParams* params, const GstResult& result)
{
    if (result.Ok() || !params || !params->errorHandler)
        return;
    std::u16string text = Utf8ToUtf16(result.text);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
        text.pop_back();
    if (text.empty())
        text = u"No error.";
    // Longer text is cut to leave room for the terminator. The buffer is on the stack, so the
    // pointer is good just until this function returns.
    char16_t shown[CErrorHandler::kTextUnits];
    size_t n = text.copy(shown, CErrorHandler::kTextUnits - 1);
    shown[n] = 0;
    ForwardReport(params, CErrorHandler::kText, reinterpret_cast<intptr_t>(shown));
}

std::string GstRecordText(const char16_t (&field)[kTextChars])
{
    size_t n = 0;
    while (n < size_t(kTextChars) && field[n])
        ++n;
    return Utf16ToUtf8(std::u16string(field, n));
}

bool GstFrameRateFromFrameTime(int64_t avgTimePerFrame, int32_t& frameRate)
{
    // Zero stands for an unknown frame time and would be divided by below; frameRate keeps the
    // caller's value.
    if (avgTimePerFrame <= 0)
        return false;
    int64_t rate = 10000000 / avgTimePerFrame;
    // A picture less often than once a second still needs a rate the encoder can open with.
    frameRate = static_cast<int32_t>(rate < 1 ? 1 : rate > INT32_MAX ? INT32_MAX : rate);
    return true;
}

// ---------------------------------------------------------------------------------------------------

namespace {

// The grabber's chain reads pictures through their own plane offsets and strides (videoconvert and
// the grabber's frame mapping both honour the video meta), so the decoder may hand over the padded
// pictures it decoded into rather than copy each into a packed one first. Answered at the chain's
// entry, with a pool the decoder configures for its padding.
void AcceptPaddedPictures(GstElement* entry)
{
    GstPad* pad = entry ? gst_element_get_static_pad(entry, "sink") : nullptr;
    if (!pad)
        return;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
            if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
                return GST_PAD_PROBE_OK;
            GstCaps* caps = nullptr;
            gboolean needPool = FALSE;
            gst_query_parse_allocation(query, &caps, &needPool);
            GstVideoInfo picture;
            if (!caps || !gst_video_info_from_caps(&picture, caps))
                return GST_PAD_PROBE_OK;
            // A pool of the decoder's own configuring (it pads the pictures as the codec needs).
            GstBufferPool* pool = gst_video_buffer_pool_new();
            gst_query_add_allocation_pool(query, pool, guint(GST_VIDEO_INFO_SIZE(&picture)), 0, 0);
            gst_object_unref(pool);
            // Announcing the video meta tells the decoder that the offsets and strides in it will
            // be read; without it the decoder has to deliver the default layout.
            gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
            return GST_PAD_PROBE_HANDLED;
        },
        nullptr, nullptr);
    gst_object_unref(pad);
}

}  // namespace

CGstGrabber::~CGstGrabber()
{
    gst_caps_replace(&pictureCaps_, nullptr);
}

// The caps filter fixes what arrives at the appsink: I420, which DeliverPicture turns into BGR, or
// 16-bit interleaved sound in one or two channels. The bin stays outside any pipeline until Route
// links it.
std::unique_ptr<CGstGrabber> CGstGrabber::Create(GstMedia media, CCallback* callback, GstResult& result)
{
    result = GstResult{};
    if (!GstStartFramework()) {
        SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_FAILED);
        return nullptr;
    }
    std::unique_ptr<CGstGrabber> grabber(new CGstGrabber(media, callback));
    GstElement* sink = MakeElement("appsink", result);
    GstElement* filter = MakeElement("capsfilter", result);
    GstCaps* caps;
    GstElement* bin;
    GstElement* entry = nullptr;
    if (media == GstMedia::kVideo) {
        // The grabber converts the planar picture itself; videoconvert only brings other decoder
        // formats to it and passes I420 through untouched.
        GstElement* convert = MakeElement("videoconvert", result);
        caps = gst_caps_from_string("video/x-raw,format=I420");
        bin = MakeChain({convert, filter, sink}, result);
        entry = convert;
    } else {
        GstElement* convert = MakeElement("audioconvert", result);
        // Decoded float sound rounded to 16 bits as it is: the default dither noise costs a random
        // number per sample and changes no more than the lowest bit.
        if (convert)
            g_object_set(convert, "dithering", GST_AUDIO_DITHER_NONE, nullptr);
        caps = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,channels=[1,2]");
        bin = MakeChain({convert, filter, sink}, result);
    }
    // MakeChain has dealt with the elements by now, so filter and sink must not be touched here;
    // the caps still need their release.
    if (!bin) {
        gst_caps_unref(caps);
        return nullptr;
    }
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // sync paces samples by the clock, which gives the callbacks the stream's own speed. A queue
    // of one without dropping makes the decoder wait for a slow callback instead of losing
    // samples. Keeping the last sample would hold on to a decoder's buffer.
    g_object_set(sink, "sync", TRUE, "enable-last-sample", FALSE, "emit-signals", FALSE, "max-buffers", 1u,
                 "drop", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer self) {
        return OnNewSample(GST_ELEMENT(appsink), self);
    };
    // The sink calls back with the bare grabber pointer, so the grabber must live until the
    // pipeline has stopped.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, grabber.get(), nullptr);
    if (media == GstMedia::kVideo)
        AcceptPaddedPictures(entry);
    grabber->bin_.reset(bin);
    grabber->sink_ = sink;
    return grabber;
}

// Runs on a streaming thread. The sample is released as soon as Deliver returns, so a callback
// must copy the sound it wants to keep.
GstFlowReturn CGstGrabber::OnNewSample(GstElement* sink, gpointer self)
{
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
        return GST_FLOW_FLUSHING;
    GstFlowReturn ret = static_cast<CGstGrabber*>(self)->Deliver(sample);
    gst_sample_unref(sample);
    return ret;
}

GstFlowReturn CGstGrabber::Deliver(GstSample* sample)
{
    // A closed grabber drops the sample yet reports success, so data keeps flowing and types
    // settle while WaitReady runs a live source.
    if (!armed_.load(std::memory_order_acquire) || !callback_)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return GST_FLOW_OK;
    if (media_ == GstMedia::kVideo) {
        DeliverPicture(sample, buffer);
        return GST_FLOW_OK;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_OK;
    // The sound callback only copies from the buffer.
    if (map.size <= size_t(INT32_MAX)) {
        double time = GST_BUFFER_PTS_IS_VALID(buffer) ? double(GST_BUFFER_PTS(buffer)) / GST_SECOND : 0.0;
        callback_->BufferCB(time, map.data, long(map.size));
    }
    gst_buffer_unmap(buffer, &map);
    // Always success: the grabber keeps delivering.
    return GST_FLOW_OK;
}

// Converts one picture to bottom-up BGR in picture_, a buffer reused for the next one, and passes
// it to the callback with its time in seconds. Pictures that cannot be read or held are left out
// without stopping the stream.
void CGstGrabber::DeliverPicture(GstSample* sample, GstBuffer* buffer)
{
    // The caps stay the same object until the stream changes: read once, not per picture.
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!caps)
        return;
    // Comparing addresses works because pictureCaps_ holds a reference: the old caps cannot be
    // freed and their address given to new ones.
    if (caps != pictureCaps_) {
        gst_caps_replace(&pictureCaps_, caps);
        pictureInfoValid_ = gst_video_info_from_caps(&pictureInfo_, caps) &&
                            GST_VIDEO_INFO_FORMAT(&pictureInfo_) == GST_VIDEO_FORMAT_I420;
    }
    if (!pictureInfoValid_)
        return;
    GstVideoInfo& info = pictureInfo_;
    const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
    // Rows of three bytes per pixel are filled up to a multiple of four: 322 pixels take 966 bytes
    // and get 968.
    const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
    if (width <= 0 || height <= 0 || stride * size_t(height) > size_t(INT32_MAX))
        return;
    if (width != pictureWidth_ || height != pictureHeight_) {
        try {
            picture_.resize(stride * size_t(height));
        } catch (const std::bad_alloc&) {
            picture_.clear();
        }
        if (picture_.empty()) {
            // Zero matches no valid size, so the next picture tries to get the memory again.
            pictureWidth_ = pictureHeight_ = 0;
            return;  // no room for the picture: this one is dropped
        }
        pictureWidth_ = width;
        pictureHeight_ = height;
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return;
    // The frame's own plane layout: a decoder that renders into the grabber's pool pads rows as it
    // needs.
    const I420Picture source{static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                             static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1),
                             static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2),
                             width,
                             height};
    I420ToBottomUpBgr(source, picture_.data(), stride);
    gst_video_frame_unmap(&frame);
    double time = GST_BUFFER_PTS_IS_VALID(buffer) ? double(GST_BUFFER_PTS(buffer)) / GST_SECOND : 0.0;
    callback_->BufferCB(time, picture_.data(), long(stride * size_t(height)));
}

bool CGstGrabber::IsInputConnected() const
{
    return BinInputConnected(bin_.get());
}

// The sink's pad has caps once the stream has agreed its type; before that the answer is null. The
// caller owns the returned reference.
GstCaps* CGstGrabber::ConnectedCaps() const
{
    GstPad* pad = gst_element_get_static_pad(sink_, "sink");
    GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
    if (pad)
        gst_object_unref(pad);
    return caps;
}

bool CGstGrabber::HasFormat() const
{
    GstCaps* caps = ConnectedCaps();
    if (caps)
        gst_caps_unref(caps);
    return caps != nullptr;
}

bool CGstGrabber::ReadAudioFormat(WAVEFORMATEX& format) const
{
    GstCaps* caps = media_ == GstMedia::kAudio ? ConnectedCaps() : nullptr;
    if (!caps)
        return false;
    GstAudioInfo info;
    bool ok = gst_audio_info_from_caps(&info, caps);
    gst_caps_unref(caps);
    if (!ok || GST_AUDIO_INFO_BPF(&info) <= 0)
        return false;
    format.wFormatTag = 1;  // PCM
    format.nChannels = uint16_t(GST_AUDIO_INFO_CHANNELS(&info));
    format.nSamplesPerSec = uint32_t(GST_AUDIO_INFO_RATE(&info));
    // Stereo at 48000 Hz in 16 bits: 2 x 2 = 4 bytes a block, 48000 x 4 = 192000 bytes a second.
    format.nBlockAlign = uint16_t(GST_AUDIO_INFO_BPF(&info));
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    format.wBitsPerSample = uint16_t(GST_AUDIO_INFO_WIDTH(&info));
    format.cbSize = 0;
    return true;
}

bool CGstGrabber::ReadVideoFormat(int32_t& width, int32_t& height, int64_t& avgTimePerFrame) const
{
    GstCaps* caps = media_ == GstMedia::kVideo ? ConnectedCaps() : nullptr;
    if (!caps)
        return false;
    GstVideoInfo info;
    bool ok = gst_video_info_from_caps(&info, caps);
    gst_caps_unref(caps);
    if (!ok)
        return false;
    width = GST_VIDEO_INFO_WIDTH(&info);
    height = GST_VIDEO_INFO_HEIGHT(&info);
    int num = GST_VIDEO_INFO_FPS_N(&info), den = GST_VIDEO_INFO_FPS_D(&info);
    // Frame time in 100 ns units, cut to whole ones: 25/1 gives 400000, 30000/1001 gives 333666. A
    // variable rate comes as 0/1 and gives 0, for unknown.
    avgTimePerFrame = num > 0 && den > 0 ? int64_t(gst_util_uint64_scale_int(10000000, den, num)) : 0;
    return true;
}

// OnAudioFormat carries no data, so the record must be filled before the engine is told. Without a
// place for the format the engine is not called.
bool GstAnnounceAudioFormat(StreamParams* params, const CGstGrabber& grabber)
{
    WAVEFORMATEX format{};
    if (!params->audioFormat || !grabber.ReadAudioFormat(format))
        return false;
    *params->audioFormat = format;
    if (INetworkCallback* engine = params->engine)
        engine->OnAudioFormat();
    return true;
}

// Writes the stream's size to the record and to the preview, whose position stays, before the
// engine is told. An unknown frame time leaves frameRate as it was and does not count as a
// failure.
bool GstAnnounceVideoFormat(StreamParams* params, const CGstGrabber& grabber)
{
    int32_t width = 0, height = 0;
    int64_t avgTimePerFrame = 0;
    if (!grabber.ReadVideoFormat(width, height, avgTimePerFrame))
        return false;
    params->width = width;
    params->height = height;
    params->previewRect.width = width;
    params->previewRect.height = height;
    GstFrameRateFromFrameTime(avgTimePerFrame, params->frameRate);
    if (INetworkCallback* engine = params->engine)
        engine->OnVideoFormat();
    return true;
}

// ---------------------------------------------------------------------------------------------------

CGstAudioRenderer::~CGstAudioRenderer() = default;

std::unique_ptr<CGstAudioRenderer> CGstAudioRenderer::Create(GstResult& result)
{
    result = GstResult{};
    if (!GstStartFramework()) {
        SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_FAILED);
        return nullptr;
    }
    GstElement* output = MakeElement("autoaudiosink", result);
    // An output that exists but cannot get ready is replaced by a silent sink that keeps time. If
    // the autoaudiosink factory itself is missing, output stays null and MakeChain fails the
    // creation.
    if (output && !SinkUsable(output)) {
        gst_object_unref(gst_object_ref_sink(output));
        output = MakeClockedNullSink(result);
    }
    std::unique_ptr<CGstAudioRenderer> renderer(new CGstAudioRenderer);
    renderer->volume_ = MakeElement("volume", result);
    GstElement* bin = MakeChain({MakeElement("audioconvert", result), MakeElement("audioresample", result),
                                 renderer->volume_, output},
                                result);
    if (!bin)
        return nullptr;
    renderer->bin_.reset(bin);
    return renderer;
}

bool CGstAudioRenderer::IsInputConnected() const
{
    return BinInputConnected(bin_.get());
}

void CGstAudioRenderer::SetMute(bool mute)
{
    g_object_set(volume_, "mute", mute ? TRUE : FALSE, nullptr);
}

bool CGstAudioRenderer::Muted() const
{
    gboolean mute = FALSE;
    g_object_get(volume_, "mute", &mute, nullptr);
    return mute;
}

// ---------------------------------------------------------------------------------------------------

CGstVideoRenderer::~CGstVideoRenderer()
{
    // The pipeline that drew into the window has stopped by now.
    bin_.reset();
    if (display_) {
        if (videoWindow_)
            XDestroyWindow(display_, videoWindow_);
        XCloseDisplay(display_);
    }
}

std::unique_ptr<CGstVideoRenderer> CGstVideoRenderer::Create(WindowHandle window, const StreamRect& place,
                                                             GstResult& result)
{
    result = GstResult{};
    if (!GstStartFramework()) {
        SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_FAILED);
        return nullptr;
    }
    std::unique_ptr<CGstVideoRenderer> renderer(new CGstVideoRenderer);
    GstElement* bin = nullptr;
    // No host window means no sink here and so the clocked null sink at the end: the stream keeps
    // its pace unseen. The same happens when the sink or the display cannot be opened.
    GstElement* sink = window ? MakeElement("ximagesink", result) : nullptr;
    if (sink && SinkUsable(sink) && (renderer->display_ = XOpenDisplay(nullptr))) {
        // Hidden until placed; the overlay draws into it and leaves its events to the host.
        Display* d = renderer->display_;
        renderer->videoWindow_ = XCreateSimpleWindow(d, Window(window), 0, 0, 1, 1, 0, 0, BlackPixel(d, DefaultScreen(d)));
        XFlush(d);
        renderer->SetPlace(place);
        g_object_set(sink, "handle-events", FALSE, nullptr);
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), guintptr(renderer->videoWindow_));
        renderer->overlay_ = sink;
        bin = MakeChain({MakeElement("videoconvert", result), sink}, result);
        // MakeChain owns the sink from here on, whether it worked or not, so the release below
        // must skip it.
        sink = nullptr;
        // A failed chain has freed the sink, and SetPlace would call into freed memory.
        if (!bin)
            renderer->overlay_ = nullptr;
    }
    if (sink)
        gst_object_unref(gst_object_ref_sink(sink));
    if (!bin) {
        result = GstResult{};
        bin = MakeChain({MakeClockedNullSink(result)}, result);
    }
    if (!bin)
        return nullptr;
    renderer->bin_.reset(bin);
    return renderer;
}

bool CGstVideoRenderer::IsInputConnected() const
{
    return BinInputConnected(bin_.get());
}

void CGstVideoRenderer::SetPlace(const StreamRect& place)
{
    if (!display_ || !videoWindow_)
        return;
    // X rejects a width or height of zero, so an empty place hides the window instead of resizing
    // it.
    if (place.width <= 0 || place.height <= 0) {
        XUnmapWindow(display_, videoWindow_);
    } else {
        XMoveResizeWindow(display_, videoWindow_, place.left, place.top, unsigned(place.width), unsigned(place.height));
        XMapWindow(display_, videoWindow_);
    }
    // Waits until the X server has done the move: the sink uses a connection of its own, on which
    // the new size might otherwise not be seen yet.
    XSync(display_, False);
    // The overlay learns the window's new size only when told; it draws centred in the size it knows.
    if (overlay_)
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(overlay_));
}

// ---------------------------------------------------------------------------------------------------

std::unique_ptr<CGstPipeline> CGstPipeline::Create(GstResult& result)
{
    result = GstResult{};
    if (!GstStartFramework()) {
        SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_FAILED);
        return nullptr;
    }
    std::unique_ptr<CGstPipeline> pipeline(new CGstPipeline);
    GstElement* element = gst_pipeline_new(nullptr);
    if (!element) {
        SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_FAILED);
        return nullptr;
    }
    pipeline->pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(element)));
    GstBus* bus = gst_element_get_bus(element);
    gst_bus_set_sync_handler(bus, &CGstPipeline::OnBusMessage, pipeline.get(), nullptr);
    gst_object_unref(bus);
    return pipeline;
}

CGstPipeline::~CGstPipeline()
{
    // Stopping first ends the threads that post messages; then the handler is removed, so that a
    // bus someone still holds cannot call a destroyed object.
    Stop();
    if (pipeline_) {
        GstBus* bus = gst_element_get_bus(pipeline_.get());
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
}

// Both parts are borrowed, and either may be null. This must happen before a Render call, since
// Route reads them as soon as the decoder adds a pad. Stop, and so the destructor, uses the
// grabbers too, and they must still exist then.
void CGstPipeline::SetParts(GstMedia media, GstElement* renderer, CGstGrabber* grabber)
{
    Parts& parts = media == GstMedia::kAudio ? audio_ : video_;
    parts.renderer = renderer;
    parts.grabber = grabber;
}

// Nobody runs a loop for the bus: messages are looked at as they are posted and then dropped, so they
// cannot pile up while a file plays for hours. Only the first error is kept, for the opening.
GstBusSyncReply CGstPipeline::OnBusMessage(GstBus*, GstMessage* message, gpointer self)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        static_cast<CGstPipeline*>(self)->Fail(error && error->message ? error->message : "");
        if (error)
            g_error_free(error);
    }
    // A sync handler that answers DROP has to release the message itself.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Later errors tend to follow from the first, so they do not replace its text. The wake-up lets a
// waiting WaitReady see the error before its step runs out.
void CGstPipeline::Fail(std::string text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) {
        failed_ = true;
        failure_ = std::move(text);
    }
    changed_.notify_all();
}

// One stream without a decoder is enough: WaitReady then fails the opening even if the other
// streams are ready.
void CGstPipeline::OnUnknownType(GstElement*, GstPad*, GstCaps*, gpointer self)
{
    auto pipeline = static_cast<CGstPipeline*>(self);
    std::lock_guard<std::mutex> lock(pipeline->mutex_);
    pipeline->undecodable_ = true;
}

void CGstPipeline::OnPadAdded(GstElement*, GstPad* pad, gpointer self)
{
    static_cast<CGstPipeline*>(self)->Route(pad);
}

// Puts target into the pipeline behind pad. Elements are brought to the pipeline's state before
// the pad is linked, so no data reaches one that is still inactive. The bin takes a reference of
// its own, so a grabber or renderer keeps its element after the pipeline is gone.
bool CGstPipeline::LinkBranch(GstPad* pad, GstElement* target, bool queued)
{
    GstElement* bin = pipeline_.get();
    if (!queued) {
        gst_bin_add(GST_BIN(bin), target);
        gst_element_sync_state_with_parent(target);
        GstPad* input = gst_element_get_static_pad(target, "sink");
        bool linked = gst_pad_link(pad, input) == GST_PAD_LINK_OK;
        gst_object_unref(input);
        return linked;
    }
    // A queue gives the branch a thread of its own, so a taker that waits for the clock does not
    // hold up what feeds it until the queue is full.
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    if (!queue)
        return false;
    gst_bin_add_many(GST_BIN(bin), queue, target, nullptr);
    if (!gst_element_link(queue, target))
        return false;
    gst_element_sync_state_with_parent(target);
    gst_element_sync_state_with_parent(queue);
    GstPad* input = gst_element_get_static_pad(queue, "sink");
    bool linked = gst_pad_link(pad, input) == GST_PAD_LINK_OK;
    gst_object_unref(input);
    return linked;
}

void CGstPipeline::Route(GstPad* pad)
{
    // A new pad may have no agreed type yet; what it could give is then asked for. The first
    // structure's name decides, so audio/x-raw selects the audio parts.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const char* name = caps && gst_caps_get_size(caps) > 0
                           ? gst_structure_get_name(gst_caps_get_structure(caps, 0))
                           : "";
    Parts* parts = g_str_has_prefix(name, "audio/")   ? &audio_
                   : g_str_has_prefix(name, "video/") ? &video_
                                                       : nullptr;
    if (caps)
        gst_caps_unref(caps);

    // Pads can arrive on different threads, and WaitReady reads the routed flags, so they are
    // tested and set under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    GstElement* bin = pipeline_.get();
    GstElement* grabber = parts && parts->grabber ? parts->grabber->Element() : nullptr;
    // The first stream of a kind wins. In a film with two sound tracks the second pad finds routed
    // set and is drained, as are subtitles and a stream with neither renderer nor grabber.
    if (!parts || parts->routed || (!parts->renderer && !grabber)) {
        // A stream nobody takes ends here without holding up the others.
        if (GstElement* sink = gst_element_factory_make("fakesink", nullptr)) {
            // With async off the pipeline reaches PAUSED without waiting for a buffer here; a
            // sparse stream such as subtitles could hold that up for long.
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
            gst_bin_add(GST_BIN(bin), sink);
            gst_element_sync_state_with_parent(sink);
            GstPad* input = gst_element_get_static_pad(sink, "sink");
            gst_pad_link(pad, input);
            gst_object_unref(input);
        }
        return;
    }
    parts->routed = true;
    if (parts->renderer && grabber) {
        // A tee pushes to its branches one after the other on one thread. While paused a sink
        // blocks on its first buffer, so without a queue in both branches the second would get
        // nothing and the pipeline would not reach PAUSED.
        GstElement* tee = gst_element_factory_make("tee", nullptr);
        if (!tee)
            return;
        gst_bin_add(GST_BIN(bin), tee);
        GstPad* first = gst_element_request_pad_simple(tee, "src_%u");
        GstPad* second = gst_element_request_pad_simple(tee, "src_%u");
        LinkBranch(first, parts->renderer, true);
        LinkBranch(second, grabber, true);
        gst_object_unref(first);
        gst_object_unref(second);
        gst_element_sync_state_with_parent(tee);
        GstPad* input = gst_element_get_static_pad(tee, "sink");
        gst_pad_link(pad, input);
        gst_object_unref(input);
    } else {
        // A single taker needs no tee. fromFile_ is set in RenderFile alone: a file's branch is
        // linked directly, without the thread a queue adds, while other sources keep the queue.
        LinkBranch(pad, parts->renderer ? parts->renderer : grabber, !fromFile_);
    }
}

GstResult CGstPipeline::RenderFile(const std::string& path)
{
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    if (!source)
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN));
    g_object_set(source, "location", path.c_str(), nullptr);
    // Set before Render, because Route reads it while Render still waits.
    fromFile_ = true;
    return Render(source);
}

GstResult CGstPipeline::RenderUri(const std::string& uri)
{
    GstElement* decoder = gst_element_factory_make("uridecodebin", nullptr);
    if (!decoder)
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN));
    g_object_set(decoder, "uri", uri.c_str(), nullptr);
    // The pipeline owns the decoder from here. The signals are connected before WaitReady starts
    // it, or the first pads could be missed.
    gst_bin_add(GST_BIN(pipeline_.get()), decoder);
    g_signal_connect(decoder, "pad-added", G_CALLBACK(&CGstPipeline::OnPadAdded), this);
    g_signal_connect(decoder, "unknown-type", G_CALLBACK(&CGstPipeline::OnUnknownType), this);
    g_signal_connect(decoder, "deep-element-added", G_CALLBACK(OnDecoderElementAdded), nullptr);
    return WaitReady();
}

// Takes source over, on failure too. It is linked to the decoder at once, so it needs an output
// pad that already exists; a source whose pads come later cannot go this way.
GstResult CGstPipeline::Render(GstElement* source)
{
    GstElement* decoder = gst_element_factory_make("decodebin", nullptr);
    if (!source || !decoder) {
        if (source)
            gst_object_unref(gst_object_ref_sink(source));
        if (decoder)
            gst_object_unref(gst_object_ref_sink(decoder));
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN));
    }
    gst_bin_add_many(GST_BIN(pipeline_.get()), source, decoder, nullptr);
    // On failure both elements already belong to the pipeline and are freed with it.
    if (!gst_element_link(source, decoder))
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION));
    g_signal_connect(decoder, "pad-added", G_CALLBACK(&CGstPipeline::OnPadAdded), this);
    g_signal_connect(decoder, "unknown-type", G_CALLBACK(&CGstPipeline::OnUnknownType), this);
    g_signal_connect(decoder, "deep-element-added", G_CALLBACK(OnDecoderElementAdded), nullptr);
    return WaitReady();
}

// A grabber with no stream is passed over: it would get no format, and the wait would run to its
// deadline.
bool CGstPipeline::GrabbersHaveFormat()
{
    for (Parts* parts : {&audio_, &video_}) {
        if (parts->grabber && parts->grabber->IsInputConnected() && !parts->grabber->HasFormat())
            return false;
    }
    return true;
}

// Blocks until the streams are linked and their formats known, an error arrives or the deadline
// passes. A file is ready when the pipeline has reached PAUSED, that is when its sinks have their
// first buffer. On failure the pipeline stays in the state it reached; Stop, also run by the
// destructor, brings it to NULL.
GstResult CGstPipeline::WaitReady()
{
    GstElement* element = pipeline_.get();
    GstStateChangeReturn change = gst_element_set_state(element, GST_STATE_PAUSED);
    bool live = change == GST_STATE_CHANGE_NO_PREROLL;
    // A live source gives nothing while paused: it plays, with the grabbers still closed, until every
    // stream it feeds has settled its type.
    if (live)
        change = gst_element_set_state(element, GST_STATE_PLAYING);
    const int64_t deadline = MonotonicUs() + int64_t(kReadyTimeoutMs) * 1000;
    bool ready = false;
    while (change != GST_STATE_CHANGE_FAILURE) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_)
                break;
        }
        if (live) {
            bool anyRouted;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                anyRouted = audio_.routed || video_.routed;
            }
            // A routed stream is asked for first, since before a pad arrives no grabber is
            // connected and GrabbersHaveFormat would already say true.
            if (anyRouted && GrabbersHaveFormat()) {
                ready = true;
                break;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // Fail wakes this early; a newly agreed format does not, so it is found by polling.
            changed_.wait_for(lock, std::chrono::milliseconds(kReadyPollMs));
        } else {
            GstState state = GST_STATE_VOID_PENDING;
            change = gst_element_get_state(element, &state, nullptr, kReadyPollMs * GST_MSECOND);
            if (change == GST_STATE_CHANGE_SUCCESS && state == GST_STATE_PAUSED) {
                ready = true;
                break;
            }
        }
        if (MonotonicUs() > deadline)
            break;
    }

    std::unique_lock<std::mutex> lock(mutex_);
    // An element's error message may follow the failed state change it caused from another thread:
    // its text is the one to show.
    if (change == GST_STATE_CHANGE_FAILURE && !failed_)
        changed_.wait_for(lock, std::chrono::milliseconds(kErrorGraceMs), [this] { return failed_; });
    // Order matters: an element's own text comes before the general one for a failed or overdue
    // change, and a missing decoder is reported when nothing else went wrong.
    if (failed_)
        return GstResult::Failed(failure_);
    if (change == GST_STATE_CHANGE_FAILURE || !ready)
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE));
    if (undecodable_)
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN));
    return GstResult{};
}

// Call after a Render method has succeeded. Grabbers are opened before the state changes, so the
// first sample, held back by the pause, reaches the callback. A live pipeline plays already, and
// for it arming is what starts delivery.
bool CGstPipeline::Run()
{
    for (Parts* parts : {&audio_, &video_})
        if (parts->grabber)
            parts->grabber->Arm();
    return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

// Returns when the streaming threads have ended, so it must not be called from a callback, nor
// with a lock held that a callback waits for. A second call, as from the destructor, finds the
// pipeline at NULL already.
void CGstPipeline::Stop()
{
    if (!pipeline_)
        return;
    for (Parts* parts : {&audio_, &video_})
        if (parts->grabber)
            parts->grabber->Disarm();
    // Going to NULL deactivates every pad and joins every streaming thread, so no callback runs after.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}
