// The audio file source: one sound file decoded and played at its own pace, its sound handed to the
// engine through the frame's audio callback and heard locally with the preview.
#pragma once

#include "gstfileplayer.h"

namespace audiosource {

// The audio file source's player of the file in audioSourceName, sound alone.
class CMovie : public CGstFilePlayer {
public:
    static constexpr bool kPictures = false;
    CMovie();
    bool Open(StreamParams* record);
};

// The plug-in's root object: publishes the audio callback, then opens the file.
using CAudioTransmitter = CGstFileTransmitter<CMovie>;

}  // namespace audiosource
