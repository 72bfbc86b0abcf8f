#include "audiomovie.h"

#include <new>

namespace audiosource {

CAudioTransmitter::CAudioTransmitter(StreamParams* record) : CTransmitter(record)
{
    PublishAudioIn();
    movie.reset(new (std::nothrow) CMovie);
    if (movie)
        movie->Open(params);
}

CAudioTransmitter::~CAudioTransmitter()
{
    if (movie) {
        movie->Stop();
        movie.reset();
    }
}

}  // namespace audiosource
