// The element helpers the grabbers, the renderers and the pipeline build with. Each failure leaves the
// framework's own text in the result.
#pragma once

#include "gstframework.h"

#include <initializer_list>
#include <string>

namespace gstelements {

// Clears result and starts the framework; false, with the framework's text, when it cannot start.
bool Start(GstResult& result);

// The framework's text for an error domain and code, as its elements post it.
std::string FrameworkText(GQuark domain, gint code);
void SetFailed(GstResult& result, GQuark domain, gint code);

// A new element of the factory; null, with the missing plug-in text, when there is none.
GstElement* MakeElement(const char* factory, GstResult& result);

// Builds a bin of the given elements linked in a row, with a ghost "sink" pad on the first one.
// Takes the elements over; null (and every element freed) when one is missing or a link fails.
GstElement* MakeChain(std::initializer_list<GstElement*> elements, GstResult& result);

// Whether something upstream is linked to the bin's "sink" pad.
bool BinInputConnected(GstElement* bin);

// Ends a stream nobody takes in a sink of its own inside bin, so that it never holds up its source or
// the other streams.
void DrainPad(GstElement* bin, GstPad* pad);

// A sink that keeps the pace of the clock and shows or plays nothing.
GstElement* MakeClockedNullSink(GstResult& result);

// Readies a sink on its own to learn whether the machine has what it needs (a display, a sound
// output); the sink is back at rest either way.
bool SinkUsable(GstElement* sink);

}  // namespace gstelements
