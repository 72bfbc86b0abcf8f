// The media file source: one file decoded and played at its own pace, its pictures and its sound
// handed to the engine through the frame's callbacks, shown and heard locally with the preview.
#pragma once

#include "gstfileplayer.h"

namespace moviesource {

// The media file source's player of the file in videoSourceName, pictures and sound.
class CMovie : public CGstFilePlayer {
public:
    static constexpr bool kPictures = true;
    CMovie();
    // The whole opening; true when the pipeline was started.
    bool Open(StreamParams* record);
};

// The plug-in's root object: publishes both callbacks, then opens the file.
using CMovieTransmitter = CGstFileTransmitter<CMovie>;

}  // namespace moviesource
