// The audio file source: one sound file decoded and played at its own pace, its sound handed to the
// engine through the frame's audio callback and heard locally with the preview.
#pragma once

#include "gstglue.h"
#include "sourceframe.h"

#include <memory>

namespace audiosource {

// The pipeline's owner, for sound only. Unlike the media source, a local output or grabber that
// cannot be made ends the opening.
class CMovie {
public:
    CMovie() = default;
    CMovie(const CMovie&) = delete;
    CMovie& operator=(const CMovie&) = delete;
    virtual ~CMovie();

    bool Open(StreamParams* record);
    void Stop();

    GstResult result;
    StreamParams* params = nullptr;
    std::unique_ptr<CGstAudioRenderer> audioRenderer;
    std::unique_ptr<CGstGrabber> audioGrabber;
    // Declared last so that it goes first: the parts it plays through must outlive it.
    std::unique_ptr<CGstPipeline> graph;

private:
    bool AddAudioRenderer();
    bool AddAudioGrabber();
    bool ReadAudioFormat();
    bool MuteAudio();
    void ReportError();
};

class CAudioTransmitter : public CTransmitter {
public:
    explicit CAudioTransmitter(StreamParams* record);
    ~CAudioTransmitter() override;

    std::unique_ptr<CMovie> movie;
};

}  // namespace audiosource
