/*
 * Builds the playback ends of a pipeline, each as one bin that the renderer owns, and falls back
 * to a clocked silent sink where sound or picture has nowhere to go. Each Create picks a sink,
 * chains the converters before it and returns null when the framework does not start or no bin
 * comes about. The volume and overlay pointers refer to elements inside the bin, so they are valid
 * only as long as it is.
 */
#include "gstrenderers.h"

#include "gstelements.h"

#include <gst/video/videooverlay.h>

#include <X11/Xlib.h>

using namespace gstelements;

CGstAudioRenderer::~CGstAudioRenderer() = default;

std::unique_ptr<CGstAudioRenderer> CGstAudioRenderer::Create(GstResult& result)
{
    if (!Start(result))
        return nullptr;
    GstElement* output = MakeElement("autoaudiosink", result);
    if (output && !SinkUsable(output)) {
        // A new element carries a floating reference; sinking it first makes it a real one, so
        // that the unref frees it.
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

// Order matters: the sink goes before the window it draws into, and the window before the
// connection that created it.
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
    if (!Start(result))
        return nullptr;
    std::unique_ptr<CGstVideoRenderer> renderer(new CGstVideoRenderer);
    GstElement* bin = nullptr;
    GstElement* sink = window ? MakeElement("ximagesink", result) : nullptr;
    if (sink && SinkUsable(sink) && (renderer->display_ = XOpenDisplay(nullptr))) {
        // Hidden until placed; the overlay draws into it and leaves its events to the host.
        Display* d = renderer->display_;
        // X refuses a window of size zero, so it starts at 1 by 1.
        renderer->videoWindow_ = XCreateSimpleWindow(d, Window(window), 0, 0, 1, 1, 0, 0, BlackPixel(d, DefaultScreen(d)));
        XFlush(d);
        renderer->SetPlace(place);
        g_object_set(sink, "handle-events", FALSE, nullptr);
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), guintptr(renderer->videoWindow_));
        renderer->overlay_ = sink;
        bin = MakeChain({MakeElement("videoconvert", result), sink}, result);
        // The chain has taken the sink over, so the release below must not touch it.
        sink = nullptr;
        if (!bin)
            renderer->overlay_ = nullptr;
    }
    if (sink)
        gst_object_unref(gst_object_ref_sink(sink));
    if (!bin) {
        // Forgets why the window could not be drawn into: only a failure of the silent sink itself
        // reaches the caller.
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
    if (place.width <= 0 || place.height <= 0) {
        XUnmapWindow(display_, videoWindow_);
    } else {
        XMoveResizeWindow(display_, videoWindow_, place.left, place.top, unsigned(place.width), unsigned(place.height));
        XMapWindow(display_, videoWindow_);
    }
    // Waits for the server, so that the sink, which has its own connection, finds the window
    // existing and resized.
    XSync(display_, False);
    // The overlay learns the window's new size only when told; it draws centred in the size it knows.
    if (overlay_)
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(overlay_));
}
