// The audio file source plug-in's entries.
#include "audiomovie.h"

CASTDECK_SOURCE_ENTRIES(audiosource::CAudioTransmitter)
