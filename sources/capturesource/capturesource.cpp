// The capture plug-in's entries. The program opens it twice on one record (video slot, then audio
// slot) and closes it twice: the second open and the second close find nothing to do.
#include "capture.h"

CASTDECK_SOURCE_OPEN_CLOSE(CCaptureTransmitter)
