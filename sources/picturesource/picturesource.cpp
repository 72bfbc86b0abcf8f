// The picture source plug-in's entries.
#include "picture.h"

CASTDECK_SOURCE_ENTRIES(CPictureTransmitter)
