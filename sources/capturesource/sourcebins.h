// The source side of the capture and camera pipelines. Devices and cameras deliver whatever size,
// rate and format they have; the stream wants the program's video page settings and its audio page's
// PCM format, so each source goes out through a bin that converts to exactly that.
#pragma once

#include "streamparams.h"

#include <gst/gst.h>

// A bin with one pad that gives raw I420 pictures (the grabber's own input format) of the record's
// width x height, stretched to it, at most its frame rate. source (taken over) gives its media on a
// static pad (a capture device, an HTTP camera) or on pads it adds while it runs (an RTSP camera);
// what it gives is decoded inside the bin, the first video stream is used and any other stream ends
// in the bin. Null when GStreamer lacks an element.
GstElement* MakeVideoSourceBin(GstElement* source, const StreamParams& params);

// A bin with one pad that gives 16-bit interleaved PCM in format's rate and channel count. device
// (taken over) delivers raw sound. Null when GStreamer lacks an element.
GstElement* MakeAudioSourceBin(GstElement* device, const WAVEFORMATEX& format);
