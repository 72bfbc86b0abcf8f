#include "gstgrabber.h"

#include "gstelements.h"
#include "yuvtobgr.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>
#include <gst/video/gstvideopool.h>

using namespace gstelements;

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

std::unique_ptr<CGstGrabber> CGstGrabber::Create(GstMedia media, CCallback* callback, GstResult& result)
{
    if (!Start(result))
        return nullptr;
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
    if (!bin) {
        gst_caps_unref(caps);
        return nullptr;
    }
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", TRUE, "enable-last-sample", FALSE, "emit-signals", FALSE, "max-buffers", 1u,
                 "drop", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer self) {
        return OnNewSample(GST_ELEMENT(appsink), self);
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, grabber.get(), nullptr);
    if (media == GstMedia::kVideo)
        AcceptPaddedPictures(entry);
    grabber->bin_.reset(bin);
    grabber->sink_ = sink;
    return grabber;
}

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
    if (!armed_.load(std::memory_order_acquire) || !callback_)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return GST_FLOW_OK;
    if (media_ == GstMedia::kVideo) {
        DeliverPicture(sample, buffer);
        return GST_FLOW_OK;
    }
    if (!WaitForEnd(sample, buffer))
        return GST_FLOW_OK;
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

bool CGstGrabber::WaitForEnd(GstSample* sample, GstBuffer* buffer)
{
    // The sink has waited for the buffer's start; a capture device's buffer, whose end has been
    // made, is past it already. Called in the sink's render step, which holds the lock the wait needs.
    const GstSegment* segment = gst_sample_get_segment(sample);
    const GstClockTime pts = GST_BUFFER_PTS(buffer), duration = GST_BUFFER_DURATION(buffer);
    if (!segment || !GST_CLOCK_TIME_IS_VALID(pts) || !GST_CLOCK_TIME_IS_VALID(duration))
        return true;
    const GstClockTime end = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts + duration);
    if (!GST_CLOCK_TIME_IS_VALID(end))
        return true;
    GstBaseSink* sink = GST_BASE_SINK(sink_);
    // Stopping or flushing ends the wait: the buffer is not handed on then.
    return gst_base_sink_wait_clock(sink, end + gst_base_sink_get_latency(sink), nullptr) != GST_CLOCK_UNSCHEDULED;
}

void CGstGrabber::DeliverPicture(GstSample* sample, GstBuffer* buffer)
{
    // The caps stay the same object until the stream changes: read once, not per picture.
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!caps)
        return;
    if (caps != pictureCaps_) {
        gst_caps_replace(&pictureCaps_, caps);
        pictureInfoValid_ = gst_video_info_from_caps(&pictureInfo_, caps) &&
                            GST_VIDEO_INFO_FORMAT(&pictureInfo_) == GST_VIDEO_FORMAT_I420;
    }
    if (!pictureInfoValid_)
        return;
    GstVideoInfo& info = pictureInfo_;
    const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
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
    avgTimePerFrame = num > 0 && den > 0 ? int64_t(gst_util_uint64_scale_int(10000000, den, num)) : 0;
    return true;
}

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
