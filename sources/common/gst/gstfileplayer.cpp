#include "gstfileplayer.h"

CGstFilePlayer::~CGstFilePlayer()
{
    graph.reset();
}

bool CGstFilePlayer::OpenFile(StreamParams* record, const char16_t (&name)[kTextChars])
{
    params = record;
    graph = CGstPipeline::Create(result);
    if (!graph || !AddParts()) {
        ReportError();
        return false;
    }
    graph->SetParts(GstMedia::kAudio, audioRenderer ? audioRenderer->Element() : nullptr, audioGrabber.get());
    if (video_)
        graph->SetParts(GstMedia::kVideo, videoRenderer ? videoRenderer->Element() : nullptr, videoGrabber.get());

    result = graph->RenderFile(GstRecordText(name));
    if (!result.Ok()) {
        ReportError();
        return false;
    }
    params->haveAudio = audioGrabber && audioGrabber->IsInputConnected() ? 1 : 0;
    if (params->haveAudio) {
        ReadAudioFormat();
        MuteAudio();
    }
    if (video_) {
        params->haveVideo = videoGrabber && videoGrabber->IsInputConnected() ? 1 : 0;
        if (params->haveVideo) {
            ReadVideoFormat();
            SetupVideoWindow();
        }
    }
    // A pipeline that does not start is not reported, unless the framework says why.
    return graph->Run(params);
}

bool CGstFilePlayer::AddParts()
{
    if (!video_)
        return AddAudioRenderer() && AddAudioGrabber();
    // A part that cannot be made is missing from the pipeline; the opening goes on without it.
    AddAudioRenderer();
    AddVideoRenderer();
    AddAudioGrabber();
    AddVideoGrabber();
    return true;
}

void CGstFilePlayer::Stop()
{
    if (graph)
        graph->Stop();
}

// Without the preview the file plays silently and invisibly here: a local output muted for the whole
// stream, or a video window of no size, would only cost a branch of the pipeline per sample, so there
// is none. The grabbers keep the file's pace on their own.
bool CGstFilePlayer::AddAudioRenderer()
{
    if (!params->preview)
        return true;
    audioRenderer = CGstAudioRenderer::Create(result);
    return audioRenderer != nullptr;
}

bool CGstFilePlayer::AddVideoRenderer()
{
    if (!params->preview)
        return true;
    videoRenderer = CGstVideoRenderer::Create(params->previewWindow, params->previewRect, result);
    return videoRenderer != nullptr;
}

bool CGstFilePlayer::AddAudioGrabber()
{
    audioGrabber = CGstGrabber::Create(GstMedia::kAudio, static_cast<CCallback*>(params->audioCallback), result);
    return audioGrabber != nullptr;
}

bool CGstFilePlayer::AddVideoGrabber()
{
    videoGrabber = CGstGrabber::Create(GstMedia::kVideo, static_cast<CCallback*>(params->videoCallback), result);
    return videoGrabber != nullptr;
}

bool CGstFilePlayer::ReadAudioFormat()
{
    return GstAnnounceAudioFormat(params, *audioGrabber);
}

bool CGstFilePlayer::MuteAudio()
{
    // Silent locally unless the preview is on (then there is no local output at all); the stream
    // carries the sound either way.
    if (!audioRenderer)
        return !params->preview;
    audioRenderer->SetMute(!params->preview);
    return true;
}

bool CGstFilePlayer::ReadVideoFormat()
{
    return GstAnnounceVideoFormat(params, *videoGrabber);
}

bool CGstFilePlayer::SetupVideoWindow()
{
    if (!videoRenderer)
        return !params->preview;
    videoRenderer->SetPlace(params->previewRect);
    return true;
}

void CGstFilePlayer::ReportError()
{
    GstReportError(params, result);
}
