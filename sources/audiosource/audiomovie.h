// The audio file source: one sound file decoded and played at its own pace, its sound handed to the
// engine through the frame's audio callback and heard locally with the preview.
#pragma once

#include "gstfileplayer.h"
#include "sourceframe.h"

#include <memory>

namespace audiosource {

// The audio file source's player: the file named by audioSourceName, sound alone (the media file
// source has a CMovie of its own, with pictures). Unlike that one, a local output or grabber that
// cannot be made ends the opening.
class CMovie : public CGstFilePlayer {
public:
    CMovie() : CGstFilePlayer(false) {}

    bool Open(StreamParams* record) { return OpenFile(record, record->audioSourceName); }
};

// The plug-in's root object: publishes the audio callback, then opens the file.
class CAudioTransmitter : public CTransmitter {
public:
    explicit CAudioTransmitter(StreamParams* record);
    ~CAudioTransmitter() override;

    std::unique_ptr<CMovie> movie;
};

}  // namespace audiosource
