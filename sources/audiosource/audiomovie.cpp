#include "audiomovie.h"

#include <new>

namespace audiosource {

CMovie::~CMovie()
{
    graph.reset();
}

bool CMovie::Open(StreamParams* record)
{
    params = record;
    graph = CGstPipeline::Create(result);
    if (!graph || !AddAudioRenderer() || !AddAudioGrabber()) {
        ReportError();
        return false;
    }
    graph->SetParts(GstMedia::kAudio, audioRenderer->Element(), audioGrabber.get());

    result = graph->RenderFile(GstRecordText(params->audioSourceName));
    if (!result.Ok()) {
        ReportError();
        return false;
    }
    params->haveAudio = audioGrabber->IsInputConnected() ? 1 : 0;
    if (params->haveAudio) {
        ReadAudioFormat();
        MuteAudio();
    }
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

bool CMovie::AddAudioGrabber()
{
    audioGrabber = CGstGrabber::Create(GstMedia::kAudio, static_cast<CCallback*>(params->audioCallback), result);
    return audioGrabber != nullptr;
}

bool CMovie::ReadAudioFormat()
{
    return GstAnnounceAudioFormat(params, *audioGrabber);
}

bool CMovie::MuteAudio()
{
    audioRenderer->SetMute(!params->preview);
    return true;
}

void CMovie::ReportError()
{
    GstReportError(params, result);
}

CAudioTransmitter::CAudioTransmitter(StreamParams* record) : CTransmitter(record)
{
    PublishAudioIn();
    movie.reset(new (std::nothrow) CMovie);
    if (movie)
        movie->Open(params);
}

CAudioTransmitter::~CAudioTransmitter()
{
    if (movie) {
        movie->Stop();
        movie.reset();
    }
}

}  // namespace audiosource
