// The media file source: one file decoded and played at its own pace, its pictures and its sound
// handed to the engine through the frame's callbacks, shown and heard locally with the preview.
#pragma once

#include "gstglue.h"
#include "sourceframe.h"

#include <memory>

namespace moviesource {

// The pipeline's owner. Every step keeps its outcome in result, which ReportError shows.
class CMovie {
public:
    CMovie() = default;
    CMovie(const CMovie&) = delete;
    CMovie& operator=(const CMovie&) = delete;
    virtual ~CMovie();

    // The whole opening; true when the pipeline was started.
    bool Open(StreamParams* record);
    // Returns when no callback runs any more.
    void Stop();

    GstResult result;
    StreamParams* params = nullptr;
    std::unique_ptr<CGstAudioRenderer> audioRenderer;
    std::unique_ptr<CGstVideoRenderer> videoRenderer;
    std::unique_ptr<CGstGrabber> audioGrabber;
    std::unique_ptr<CGstGrabber> videoGrabber;
    // Declared last so that it goes first: the parts it plays through must outlive it.
    std::unique_ptr<CGstPipeline> graph;

private:
    bool AddAudioRenderer();
    bool AddVideoRenderer();
    bool AddAudioGrabber();
    bool AddVideoGrabber();
    bool ReadAudioFormat();
    bool MuteAudio();
    bool ReadVideoFormat();
    bool SetupVideoWindow();
    void ReportError();
};

// The plug-in's root object: publishes both callbacks, then opens the file.
class CMovieTransmitter : public CTransmitter {
public:
    explicit CMovieTransmitter(StreamParams* record);
    ~CMovieTransmitter() override;

    std::unique_ptr<CMovie> movie;
};

}  // namespace moviesource
