// The media file source plug-in's entries.
#include "movie.h"

CASTDECK_SOURCE_ENTRIES(moviesource::CMovieTransmitter)
