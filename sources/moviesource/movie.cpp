#include "movie.h"

#include <new>

namespace moviesource {

CMovie::~CMovie()
{
    graph.reset();
}

bool CMovie::Open(StreamParams* record)
{
    params = record;
    graph = CGstPipeline::Create(result);
    if (!graph) {
        ReportError();
        return false;
    }
    // A part that cannot be made is missing from the pipeline; the opening goes on without it.
    AddAudioRenderer();
    AddVideoRenderer();
    AddAudioGrabber();
    AddVideoGrabber();
    graph->SetParts(GstMedia::kAudio, audioRenderer ? audioRenderer->Element() : nullptr, audioGrabber.get());
    graph->SetParts(GstMedia::kVideo, videoRenderer ? videoRenderer->Element() : nullptr, videoGrabber.get());

    result = graph->RenderFile(GstRecordText(params->videoSourceName));
    if (!result.Ok()) {
        ReportError();
        return false;
    }
    params->haveAudio = audioGrabber && audioGrabber->IsInputConnected() ? 1 : 0;
    if (params->haveAudio) {
        ReadAudioFormat();
        MuteAudio();
    }
    params->haveVideo = videoGrabber && videoGrabber->IsInputConnected() ? 1 : 0;
    if (params->haveVideo) {
        ReadVideoFormat();
        SetupVideoWindow();
    }
    // A pipeline that does not start is not reported.
    return graph->Run();
}

void CMovie::Stop()
{
    if (graph)
        graph->Stop();
}

// Without the preview the file plays silently and invisibly here: a local output muted for the whole
// stream, or a video window of no size, would only cost a branch of the pipeline per sample, so there
// is none. The grabbers keep the file's pace on their own.
bool CMovie::AddAudioRenderer()
{
    if (!params->preview)
        return true;
    audioRenderer = CGstAudioRenderer::Create(result);
    return audioRenderer != nullptr;
}

bool CMovie::AddVideoRenderer()
{
    if (!params->preview)
        return true;
    videoRenderer = CGstVideoRenderer::Create(params->previewWindow, params->previewRect, result);
    return videoRenderer != nullptr;
}

bool CMovie::AddAudioGrabber()
{
    audioGrabber = CGstGrabber::Create(GstMedia::kAudio, static_cast<CCallback*>(params->audioCallback), result);
    return audioGrabber != nullptr;
}

bool CMovie::AddVideoGrabber()
{
    videoGrabber = CGstGrabber::Create(GstMedia::kVideo, static_cast<CCallback*>(params->videoCallback), result);
    return videoGrabber != nullptr;
}

bool CMovie::ReadAudioFormat()
{
    return GstAnnounceAudioFormat(params, *audioGrabber);
}

bool CMovie::MuteAudio()
{
    // Silent locally unless the preview is on (then there is no local output at all); the stream
    // carries the sound either way.
    if (!audioRenderer)
        return !params->preview;
    audioRenderer->SetMute(!params->preview);
    return true;
}

bool CMovie::ReadVideoFormat()
{
    return GstAnnounceVideoFormat(params, *videoGrabber);
}

bool CMovie::SetupVideoWindow()
{
    if (!videoRenderer)
        return !params->preview;
    videoRenderer->SetPlace(params->previewRect);
    return true;
}

void CMovie::ReportError()
{
    GstReportError(params, result);
}

CMovieTransmitter::CMovieTransmitter(StreamParams* record) : CTransmitter(record)
{
    PublishAudioIn();
    PublishVideoIn();
    movie.reset(new (std::nothrow) CMovie);
    // The plug-in stays open whether or not the file plays.
    if (movie)
        movie->Open(params);
}

CMovieTransmitter::~CMovieTransmitter()
{
    // No callback may run once the base destroys them.
    if (movie) {
        movie->Stop();
        movie.reset();
    }
}

}  // namespace moviesource
