// One source's pipeline with its grabber, shared by the capture and camera plug-ins.
#pragma once

#include "gstgrabber.h"
#include "gstgraph.h"
#include "sourceframe.h"

#include <memory>

struct CCaptureBranch {
    std::unique_ptr<CGstGrabber> grabber;
    std::unique_ptr<CGstPipeline> pipeline;
    const StreamParams* record = nullptr;  // whose status line shows the pipeline's failures

    // Builds the pipeline over source (a floating reference, taken over) with a grabber that feeds
    // callback. False, with the framework's text shown, when it cannot be made ready.
    bool Open(StreamParams* params, GstMedia media, GstElement* source, CCallback* callback);
    // Plays; a failure while playing shows on the status line too.
    bool Run();
    // When this returns, no callback runs any more.
    void Stop();
};

// Lets go of a floating element that no bin has taken.
void DropElement(GstElement* element);
