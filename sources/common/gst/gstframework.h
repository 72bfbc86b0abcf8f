// What every GStreamer-based source shares: the framework started once, the outcome of a framework
// step and its text in the status line, the record's texts as the framework takes them, and object
// references dropped with their owners.
#pragma once

#include "sourceframe.h"
#include "streamparams.h"

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

// Starts GStreamer once for the process and keeps its libraries loaded for the process's life: the
// plug-ins that use it are unloaded at every stop, and the framework cannot be started a second time
// in one process. False when it cannot start.
bool GstStartFramework();

enum class GstMedia { kAudio, kVideo };

// The outcome of a framework step: code 0 is success; text is the framework's own message for a
// failure, empty when it gave none.
struct GstResult {
    int code = 0;
    std::string text;

    bool Ok() const { return code == 0; }
    static GstResult Failed(std::string text) { return GstResult{1, std::move(text)}; }
};

// Shows the text of a failed step in the status line: the framework's message without a trailing line
// break, or "No error." when it has none. Nothing for a success or without a reporter.
void GstReportError(const StreamParams* params, const GstResult& result);

// Turns a frame time (100 ns units, 0 when unknown) into StreamParams::frameRate, rounded up to a whole
// rate (a whole rate within one unit of the frame time stays itself); false (the rate left alone) when
// the stream does not say.
bool GstFrameRateFromFrameTime(int64_t avgTimePerFrame, int32_t& frameRate);

// A record text (UTF-16, at most 259 units) as the framework takes names: UTF-8.
std::string GstRecordText(const char16_t (&field)[kTextChars]);

// A GStreamer object reference that is dropped with its owner.
struct GstObjectUnref {
    void operator()(gpointer object) const { if (object) gst_object_unref(object); }
};
using GstElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
