#include "gstgraph.h"

#include "gstelements.h"
#include "platform/clock.h"

#include <gst/video/video.h>

#include <chrono>

using namespace gstelements;

namespace {

// How long the opening waits for the pipeline to find, link and settle its streams. Generous: a slow
// or loaded machine, a network camera; the GUI thread waits this long at most.
constexpr int kReadyTimeoutMs = 20000;
constexpr int kReadyPollMs = 20;
constexpr int kErrorGraceMs = 2000;

// A stream played at its own pace needs a fraction of one core to decode; the decoder's extra threads
// (one per core by default) only add wake-ups and hand-offs that cost more CPU time than they save.
void OnDecoderElementAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    if (GST_IS_VIDEO_DECODER(element) && g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", 1, nullptr);
}

}  // namespace

std::unique_ptr<CGstPipeline> CGstPipeline::Create(GstResult& result)
{
    if (!Start(result))
        return nullptr;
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
    Stop();
    if (pipeline_) {
        GstBus* bus = gst_element_get_bus(pipeline_.get());
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
}

void CGstPipeline::SetParts(GstMedia media, GstElement* renderer, CGstGrabber* grabber)
{
    Parts& parts = media == GstMedia::kAudio ? audio_ : video_;
    parts.renderer = renderer;
    parts.grabber = grabber;
}

// Nobody runs a loop for the bus: messages are looked at as they are posted and then dropped, so they
// cannot pile up while a file plays for hours. Only the first error counts: for the opening, or on the
// status line while running (an element that fails posts its own text first and then the stream's end
// in general words).
GstBusSyncReply CGstPipeline::OnBusMessage(GstBus*, GstMessage* message, gpointer self)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        static_cast<CGstPipeline*>(self)->Fail(error && error->message ? error->message : "");
        if (error)
            g_error_free(error);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void CGstPipeline::Fail(std::string text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    FailLocked(std::move(text));
}

void CGstPipeline::FailLocked(std::string text)
{
    if (!failed_) {
        failed_ = true;
        failure_ = std::move(text);
        // The reporter hands the text to the GUI thread without waiting for it.
        if (shownIn_)
            GstReportError(shownIn_, GstResult::Failed(failure_));
    }
    changed_.notify_all();
}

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

    std::lock_guard<std::mutex> lock(mutex_);
    GstElement* bin = pipeline_.get();
    GstElement* grabber = parts && parts->grabber ? parts->grabber->Element() : nullptr;
    if (!parts || parts->routed || (!parts->renderer && !grabber)) {
        DrainPad(bin, pad);
        return;
    }
    parts->routed = true;
    bool linked;
    if (parts->renderer && grabber) {
        GstElement* tee = gst_element_factory_make("tee", nullptr);
        linked = tee != nullptr;
        if (tee) {
            gst_bin_add(GST_BIN(bin), tee);
            GstPad* first = gst_element_request_pad_simple(tee, "src_%u");
            GstPad* second = gst_element_request_pad_simple(tee, "src_%u");
            linked = LinkBranch(first, parts->renderer, true) && LinkBranch(second, grabber, true);
            gst_object_unref(first);
            gst_object_unref(second);
            gst_element_sync_state_with_parent(tee);
            GstPad* input = gst_element_get_static_pad(tee, "sink");
            linked = gst_pad_link(pad, input) == GST_PAD_LINK_OK && linked;
            gst_object_unref(input);
        }
    } else {
        linked = LinkBranch(pad, parts->renderer ? parts->renderer : grabber, !fromFile_);
    }
    // A stream its parts cannot take (a sound rate or picture format out of every range they accept)
    // leaves a branch that never pre-rolls, and the decoder's own error for it may never reach the bus
    // (the decoder bin drops errors of an element it is still setting up): the opening fails here, with
    // the framework's own text for a stream that stopped, as the decoder would have posted it.
    if (!linked)
        FailLocked(g_dgettext("gstreamer-1.0", "Internal data stream error."));
}

GstResult CGstPipeline::RenderFile(const std::string& path)
{
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    if (!source)
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN));
    g_object_set(source, "location", path.c_str(), nullptr);
    fromFile_ = true;
    return Render(source);
}

GstResult CGstPipeline::RenderUri(const std::string& uri)
{
    GstElement* decoder = gst_element_factory_make("uridecodebin", nullptr);
    if (!decoder)
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN));
    g_object_set(decoder, "uri", uri.c_str(), nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), decoder);
    g_signal_connect(decoder, "pad-added", G_CALLBACK(&CGstPipeline::OnPadAdded), this);
    g_signal_connect(decoder, "unknown-type", G_CALLBACK(&CGstPipeline::OnUnknownType), this);
    g_signal_connect(decoder, "deep-element-added", G_CALLBACK(OnDecoderElementAdded), nullptr);
    return WaitReady();
}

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
    if (!gst_element_link(source, decoder))
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION));
    g_signal_connect(decoder, "pad-added", G_CALLBACK(&CGstPipeline::OnPadAdded), this);
    g_signal_connect(decoder, "unknown-type", G_CALLBACK(&CGstPipeline::OnUnknownType), this);
    g_signal_connect(decoder, "deep-element-added", G_CALLBACK(OnDecoderElementAdded), nullptr);
    return WaitReady();
}

bool CGstPipeline::GrabbersHaveFormat()
{
    for (Parts* parts : {&audio_, &video_}) {
        if (parts->grabber && parts->grabber->IsInputConnected() && !parts->grabber->HasFormat())
            return false;
    }
    return true;
}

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
            if (anyRouted && GrabbersHaveFormat()) {
                ready = true;
                break;
            }
            std::unique_lock<std::mutex> lock(mutex_);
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
    if (failed_)
        return GstResult::Failed(failure_);
    if (change == GST_STATE_CHANGE_FAILURE || !ready)
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE));
    if (undecodable_)
        return GstResult::Failed(FrameworkText(GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN));
    return GstResult{};
}

bool CGstPipeline::Run(const StreamParams* record)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shownIn_ = record;
        // A failure between the opening and now is a running one.
        if (failed_)
            GstReportError(shownIn_, GstResult::Failed(failure_));
    }
    for (Parts* parts : {&audio_, &video_})
        if (parts->grabber)
            parts->grabber->Arm();
    return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void CGstPipeline::Stop()
{
    if (!pipeline_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shownIn_ = nullptr;
    }
    for (Parts* parts : {&audio_, &video_})
        if (parts->grabber)
            parts->grabber->Disarm();
    // Going to NULL deactivates every pad and joins every streaming thread, so no callback runs after.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}
