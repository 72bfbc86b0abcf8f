// The FLV file source plug-in's entries; it has no properties to show.
#include "vidpane.h"

CASTDECK_SOURCE_OPEN_CLOSE(CFlvTransmitter)
