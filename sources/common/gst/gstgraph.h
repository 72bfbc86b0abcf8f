// One pipeline per source: decoded streams routed to the renderers and grabbers, a bounded wait until
// it is ready to run, and a stop that returns only when no callback runs any more.
#pragma once

#include "gstframework.h"
#include "gstgrabber.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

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

    // Arms the grabbers and plays. From then until Stop, the first error the framework posts (a device
    // or server gone, a file no longer readable) shows on the record's status line, as a failed
    // opening does; the pipeline delivers nothing more, the other sources go on. False when the
    // framework refuses.
    bool Run(const StreamParams* record);
    // Stops every streaming thread: when it returns, no grabber callback runs any more. Nothing is
    // shown from its start on: elements that already failed complain again as they are taken down.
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
    // Keeps the first failure and wakes the opening, or shows it once running; FailLocked with mutex_
    // held.
    void Fail(std::string text);
    void FailLocked(std::string text);
    bool GrabbersHaveFormat();

    struct Parts {
        GstElement* renderer = nullptr;
        CGstGrabber* grabber = nullptr;
        bool routed = false;
    };
    Parts audio_, video_;

    GstElementPtr pipeline_;
    std::mutex mutex_;  // routing state, the first failure and where it is shown, used on streaming threads
    std::condition_variable changed_;
    bool failed_ = false;
    std::string failure_;
    const StreamParams* shownIn_ = nullptr;  // the record whose status line shows a failure while running
    bool undecodable_ = false;
    // A file's streams leave the decoder each on a thread of its own (behind the demuxer's queue) or,
    // alone, on the reading thread: a queue of ours in front of a single part would only add a thread
    // and a hand-over per sample.
    bool fromFile_ = false;
};
