/*
 * Opens the record's videoSourceName through the base player, with pictures enabled.
 */
#include "movie.h"

namespace moviesource {

CMovie::CMovie() : CGstFilePlayer(kPictures) {}

bool CMovie::Open(StreamParams* record)
{
    return OpenFile(record, record->videoSourceName);
}

}  // namespace moviesource
