#include "sourcebins.h"

#include "gstelements.h"

#include <string>

namespace {

// Elements made here go into a bin at once; the bin owns them from then on.
GstElement* Make(GstElement* bin, const char* factory)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element)
        gst_bin_add(GST_BIN(bin), element);
    return element;
}

// The media type of what a pad gives ("video/x-raw", "application/x-rtp", ...); empty when unknown.
std::string PadMedia(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    std::string media;
    if (caps && gst_caps_get_size(caps) > 0)
        media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    if (caps)
        gst_caps_unref(caps);
    return media;
}

void OnNewPad(GstElement* element, GstPad* pad, gpointer chainSink);

// A camera's multipart stream (HTTP MJPEG) carries one stream: said so, the demuxer hands it on at
// once instead of holding the first pictures back while it waits for more streams that never come.
void OnElementAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "single-stream"))
        g_object_set(element, "single-stream", TRUE, nullptr);
}

// Decodes what element gives, inside the bin that holds it: from pad, or from its static pad when
// pad is null.
bool DecodeAfter(GstElement* element, GstPad* pad, GstPad* chainSink)
{
    GstObject* bin = gst_element_get_parent(element);
    if (!bin)
        return false;
    bool linked = false;
    if (GstElement* decoder = gst_element_factory_make("decodebin", nullptr)) {
        gst_bin_add(GST_BIN(bin), decoder);
        g_signal_connect(decoder, "pad-added", G_CALLBACK(OnNewPad), chainSink);
        g_signal_connect(decoder, "deep-element-added", G_CALLBACK(OnElementAdded), nullptr);
        if (pad) {
            gst_element_sync_state_with_parent(decoder);
            GstPad* input = gst_element_get_static_pad(decoder, "sink");
            linked = gst_pad_link(pad, input) == GST_PAD_LINK_OK;
            gst_object_unref(input);
        } else {
            linked = gst_element_link(element, decoder);
        }
    }
    gst_object_unref(bin);
    return linked;
}

// A pad appeared while the source runs. Decoded pictures, the first stream of them, feed the
// converter chain whose sink pad is passed as data; coded streams (a camera's RTP streams) are
// decoded first; anything else ends in a sink of its own so that it never stalls its source.
void OnNewPad(GstElement* element, GstPad* pad, gpointer chainSink)
{
    auto sink = static_cast<GstPad*>(chainSink);
    std::string media = PadMedia(pad);
    if (media == "video/x-raw" && !gst_pad_is_linked(sink) && gst_pad_link(pad, sink) == GST_PAD_LINK_OK)
        return;
    if (!media.empty() && media.find("/x-raw") == std::string::npos && DecodeAfter(element, pad, sink))
        return;
    GstObject* bin = gst_element_get_parent(element);
    if (!bin)
        return;
    gstelements::DrainPad(GST_ELEMENT(bin), pad);
    gst_object_unref(bin);
}

// Holds pictures to at most the stream's frame rate by dropping the ones that come too soon, on a
// grid of the rate's interval. (videorate cannot be used: it fails on sources that announce no rate,
// which is what network cameras do.)
struct RateCap {
    GstClockTime interval;
    GstClockTime next = GST_CLOCK_TIME_NONE;
};

GstPadProbeReturn OnPicture(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto cap = static_cast<RateCap*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime time = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return GST_PAD_PROBE_OK;
    // A little early still counts, so that jitter does not halve the rate.
    if (GST_CLOCK_TIME_IS_VALID(cap->next) && time + cap->interval / 8 < cap->next)
        return GST_PAD_PROBE_DROP;
    if (!GST_CLOCK_TIME_IS_VALID(cap->next) || time > cap->next + cap->interval)
        cap->next = time + cap->interval;  // first picture, or after a gap: a new grid
    else
        cap->next += cap->interval;
    return GST_PAD_PROBE_OK;
}

void CapRate(GstElement* first, int32_t frameRate)
{
    if (frameRate <= 0)
        return;
    GstPad* pad = gst_element_get_static_pad(first, "sink");
    auto cap = new RateCap{GST_SECOND / GstClockTime(frameRate)};
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &OnPicture, cap,
                      [](gpointer data) { delete static_cast<RateCap*>(data); });
    gst_object_unref(pad);
}


GstElement* GhostOut(GstElement* bin, GstElement* last)
{
    GstPad* pad = gst_element_get_static_pad(last, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
    gst_object_unref(pad);
    return bin;
}

}  // namespace

GstElement* MakeVideoSourceBin(GstElement* source, const StreamParams& params)
{
    if (!source)
        return nullptr;
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add(GST_BIN(bin), source);
    GstElement* scale = Make(bin, "videoscale");
    GstElement* convert = Make(bin, "videoconvert");
    GstElement* filter = Make(bin, "capsfilter");
    if (!scale || !convert || !filter || !gst_element_link_many(scale, convert, filter, nullptr)) {
        gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }
    // The picture fills the stream's frame whatever its own shape: stretched, without black bars.
    g_object_set(scale, "add-borders", FALSE, nullptr);
    CapRate(scale, params.frameRate);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "pixel-aspect-ratio",
                                        GST_TYPE_FRACTION, 1, 1, nullptr);
    if (params.width > 0 && params.height > 0)
        gst_caps_set_simple(caps, "width", G_TYPE_INT, params.width, "height", G_TYPE_INT, params.height, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);

    // The chain's sink pad lives as long as the bin: the bin holds the element that holds it.
    GstPad* chainSink = gst_element_get_static_pad(scale, "sink");
    gst_object_unref(chainSink);
    bool decoding;
    if (GstPad* fixed = gst_element_get_static_pad(source, "src")) {
        gst_object_unref(fixed);
        decoding = DecodeAfter(source, nullptr, chainSink);
    } else {
        decoding = g_signal_connect(source, "pad-added", G_CALLBACK(OnNewPad), chainSink) != 0;
    }
    if (!decoding) {
        gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }
    return GhostOut(bin, filter);
}

GstElement* MakeAudioSourceBin(GstElement* device, const WAVEFORMATEX& format)
{
    if (!device)
        return nullptr;
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add(GST_BIN(bin), device);
    GstElement* convert = Make(bin, "audioconvert");
    GstElement* resample = Make(bin, "audioresample");
    GstElement* filter = Make(bin, "capsfilter");
    if (!convert || !resample || !filter || !gst_element_link_many(device, convert, resample, filter, nullptr)) {
        gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, int(format.nSamplesPerSec),
                                        "channels", G_TYPE_INT, int(format.nChannels), nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    return GhostOut(bin, filter);
}
