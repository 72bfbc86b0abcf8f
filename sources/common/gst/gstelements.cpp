/*
 * Makes GStreamer elements, links them into bins and checks or drains their pads, with failures
 * put into a GstResult as the framework's text. MakeElement hands out elements with a floating
 * reference; MakeChain takes them over, nulls included, and returns a bin whose reference belongs
 * to the caller. A caller can therefore pass several MakeElement results straight to MakeChain and
 * test just the bin.
 */
#include "gstelements.h"

namespace gstelements {

bool Start(GstResult& result)
{
    result = GstResult{};
    if (GstStartFramework())
        return true;
    SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_FAILED);
    return false;
}

std::string FrameworkText(GQuark domain, gint code)
{
    // The message is a fresh allocation of the framework, copied so that it can be freed here.
    gchar* text = gst_error_get_message(domain, code);
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

void SetFailed(GstResult& result, GQuark domain, gint code)
{
    result = GstResult::Failed(FrameworkText(domain, code));
}

GstElement* MakeElement(const char* factory, GstResult& result)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element)
        SetFailed(result, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN);
    return element;
}

GstElement* MakeChain(std::initializer_list<GstElement*> elements, GstResult& result)
{
    bool complete = true;
    for (GstElement* e : elements)
        complete = complete && e;
    if (!complete) {
        for (GstElement* e : elements)
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        // An error that MakeElement already left in result is kept.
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

void DrainPad(GstElement* bin, GstPad* pad)
{
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink)
        return;
    // Without sync it swallows data at once instead of by the clock; without async the pipeline's
    // change to PAUSED does not wait for its first buffer.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(bin), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* input = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, input);
    gst_object_unref(input);
}

GstElement* MakeClockedNullSink(GstResult& result)
{
    GstElement* sink = MakeElement("fakesink", result);
    if (sink)
        g_object_set(sink, "sync", TRUE, nullptr);
    return sink;
}

bool SinkUsable(GstElement* sink)
{
    // Going to READY makes a sink open its device; NULL afterwards gives it back, also after a
    // failure.
    bool usable = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(sink, GST_STATE_NULL);
    return usable;
}

}  // namespace gstelements
