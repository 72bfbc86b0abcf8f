// The audio file source: one sound file decoded and played at its own pace, its sound handed to the
// engine through the frame's audio callback and heard locally with the preview.
#pragma once

#include "gstfileplayer.h"
#include "sourceframe.h"

#include <memory>

namespace audiosource {

// The audio file source's player of the file in audioSourceName, sound alone.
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
