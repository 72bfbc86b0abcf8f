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
    graph->SetParts(GstMedia::kAudio, audioRenderer ? audioRenderer->Element() : nullptr, audioGrabber.get());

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

// Without the preview the file plays silently here: a local output muted for the whole stream would
// only cost a branch of the pipeline per sample, so there is none.
bool CMovie::AddAudioRenderer()
{
    if (!params->preview)
        return true;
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
    if (audioRenderer)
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
