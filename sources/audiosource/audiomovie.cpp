/*
 * Plays the file named in the record's audioSourceName, with pictures switched off.
 */
#include "audiomovie.h"

namespace audiosource {

CMovie::CMovie() : CGstFilePlayer(kPictures) {}

bool CMovie::Open(StreamParams* record)
{
    return OpenFile(record, record->audioSourceName);
}

}  // namespace audiosource
