// One media file decoded and played at its own pace: its sound, and with the video option its
// pictures, handed to the engine through the record's callbacks, heard (and shown) locally with the
// preview. The media file source and the audio file source both play their files through it.
#pragma once

#include "gstframework.h"
#include "gstgrabber.h"
#include "gstgraph.h"
#include "gstrenderers.h"

#include <memory>
#include <new>

// The pipeline's owner. Every step keeps its outcome in result, which ReportError shows.
class CGstFilePlayer {
public:
    CGstFilePlayer(const CGstFilePlayer&) = delete;
    CGstFilePlayer& operator=(const CGstFilePlayer&) = delete;
    virtual ~CGstFilePlayer();

    // Returns when no callback runs any more.
    void Stop();

    GstResult result;
    StreamParams* params = nullptr;
    std::unique_ptr<CGstAudioRenderer> audioRenderer;
    std::unique_ptr<CGstVideoRenderer> videoRenderer;  // with the video option only
    std::unique_ptr<CGstGrabber> audioGrabber;
    std::unique_ptr<CGstGrabber> videoGrabber;  // with the video option only
    // Declared last so that it goes first: the parts it plays through must outlive it.
    std::unique_ptr<CGstPipeline> graph;

protected:
    // video: the file's pictures are played and grabbed too, and a local output or grabber that
    // cannot be made is left out while the opening goes on. Sound alone: such a part ends the opening.
    explicit CGstFilePlayer(bool video) : video_(video) {}

    // The whole opening of the file the record names in name; true when the pipeline was started.
    // The record's picture fields are touched only with the video option.
    bool OpenFile(StreamParams* record, const char16_t (&name)[kTextChars]);

private:
    bool AddParts();
    bool AddAudioRenderer();
    bool AddVideoRenderer();
    bool AddAudioGrabber();
    bool AddVideoGrabber();
    bool ReadAudioFormat();
    bool MuteAudio();
    bool ReadVideoFormat();
    bool SetupVideoWindow();
    void ReportError();

    const bool video_;
};

// A file source plug-in's root object over its player (Movie: a CGstFilePlayer with Open(record) and
// kPictures): publishes the callbacks the player feeds, then opens the file; the plug-in stays open
// whether or not the file plays.
template <class Movie>
class CGstFileTransmitter : public CTransmitter {
public:
    explicit CGstFileTransmitter(StreamParams* record) : CTransmitter(record)
    {
        PublishAudioIn();
        if (Movie::kPictures)
            PublishVideoIn();
        movie.reset(new (std::nothrow) Movie);
        if (movie)
            movie->Open(params);
    }
    ~CGstFileTransmitter() override
    {
        // No callback may run once the base destroys them.
        if (movie) {
            movie->Stop();
            movie.reset();
        }
    }

    std::unique_ptr<Movie> movie;
};
