/*
 * Builds, plays and tears down one pipeline with its grabber. Open passes a non-null source on to
 * Render or to DropElement, so its caller never releases it.
 */
#include "capturebranch.h"

void DropElement(GstElement* element)
{
    // Sinking turns the floating reference into an owned one, which the unref then releases.
    if (element)
        gst_object_unref(gst_object_ref_sink(element));
}

bool CCaptureBranch::Open(StreamParams* params, GstMedia media, GstElement* source, CCallback* callback)
{
    GstResult result;
    record = params;
    if (!source) {
        // GStreamer lacks one of the converters the bin is made of.
        sourceframe::ReportText(params, u"Cannot build the pipeline: a GStreamer element is missing.");
        return false;
    }
    if (!callback) {
        DropElement(source);
        return false;
    }
    grabber = CGstGrabber::Create(media, callback, result);
    if (grabber)
        pipeline = CGstPipeline::Create(result);
    if (grabber && pipeline) {
        pipeline->SetParts(media, nullptr, grabber.get());
        result = pipeline->Render(source);
    } else {
        DropElement(source);
    }
    if (!result.Ok()) {
        GstReportError(params, result);
        Stop();
        return false;
    }
    return true;
}

bool CCaptureBranch::Run()
{
    return pipeline && pipeline->Run(record);
}

void CCaptureBranch::Stop()
{
    // The pipeline holds a plain pointer to the grabber, so it is stopped and destroyed first.
    if (pipeline)
        pipeline->Stop();
    pipeline.reset();
    grabber.reset();
}
