// The media file source: one file decoded and played at its own pace, its pictures and its sound
// handed to the engine through the frame's callbacks, shown and heard locally with the preview.
#pragma once

#include "gstfileplayer.h"
#include "sourceframe.h"

#include <memory>

namespace moviesource {

// The media file source's player of the file in videoSourceName, pictures and sound.
class CMovie : public CGstFilePlayer {
public:
    CMovie() : CGstFilePlayer(true) {}

    // The whole opening; true when the pipeline was started.
    bool Open(StreamParams* record) { return OpenFile(record, record->videoSourceName); }
};

// The plug-in's root object: publishes both callbacks, then opens the file.
class CMovieTransmitter : public CTransmitter {
public:
    explicit CMovieTransmitter(StreamParams* record);
    ~CMovieTransmitter() override;

    std::unique_ptr<CMovie> movie;
};

}  // namespace moviesource
