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

bool CMovie::AddAudioRenderer()
{
    audioRenderer = CGstAudioRenderer::Create(result);
    return audioRenderer != nullptr;
}

bool CMovie::AddVideoRenderer()
{
    // Without the preview there is nothing to show: the renderer only keeps the pace.
    WindowHandle window = params->preview ? params->previewWindow : 0;
    videoRenderer = CGstVideoRenderer::Create(window, params->previewRect, result);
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
    if (!audioRenderer)
        return false;
    // Silent locally unless the preview is on; the stream carries the sound either way.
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
        return false;
    if (params->preview)
        videoRenderer->SetPlace(params->previewRect);
    else
        videoRenderer->SetPlace(StreamRect{0, 0, 0, 0});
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
