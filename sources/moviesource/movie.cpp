#include "movie.h"

#include <new>

namespace moviesource {

CMovieTransmitter::CMovieTransmitter(StreamParams* record) : CTransmitter(record)
{
    PublishAudioIn();
    PublishVideoIn();
    movie.reset(new (std::nothrow) CMovie);
    // The plug-in stays open whether or not the file plays.
    if (movie)
        movie->Open(params);
}

CMovieTransmitter::~CMovieTransmitter()
{
    // No callback may run once the base destroys them.
    if (movie) {
        movie->Stop();
        movie.reset();
    }
}

}  // namespace moviesource
