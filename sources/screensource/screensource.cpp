// screensource.so: the screen or one window as the stream's video.
#include "screentransmitter.h"

CASTDECK_SOURCE_ENTRIES(CScreenTransmitter)
