// The camera plug-in's entries; the program never calls its properties entries.
#include "camera.h"

CASTDECK_SOURCE_OPEN_CLOSE(CCameraTransmitter)
