// The local renderers of a pipeline: the machine's sound output with a mute, and the video overlay
// into the preview window.
#pragma once

#include "gstframework.h"

#include <memory>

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
