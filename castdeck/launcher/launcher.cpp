#include "launcher.h"

#include <cstring>

const char* VideoPluginFile(int32_t videoKind)
{
    switch (videoKind) {
    case kVideoCapture: return "capturesource.so";
    case kVideoFlv: return "flvsource.so";
    case kVideoPicture: return "picturesource.so";
    case kVideoMedia: return "moviesource.so";
    case kVideoCamera: return "camerasource.so";
    case kVideoScreen: return "screensource.so";
    default: return nullptr;
    }
}

const char* AudioPluginFile(int32_t audioKind)
{
    switch (audioKind) {
    case kAudioCapture: return "capturesource.so";
    case kAudioFile: return "audiosource.so";
    default: return nullptr;
    }
}

bool KindsConflict(int32_t videoKind, int32_t audioKind)
{
    return videoKind == kVideoMedia && AudioPluginFile(audioKind) != nullptr;
}

void BeginStop(StreamParams& params)
{
    StoreShared(params.status, kStatusStopping);
}

void EndStop(StreamParams& params, std::unique_ptr<CErrorHandler>& reporter)
{
    reporter.reset();
    std::memset(&params, 0, sizeof params);
}

CStreamLauncher::CStreamLauncher(StatusTarget target, void* context) : target_(target), context_(context)
{
    std::memset(&params, 0, sizeof params);
}

CStreamLauncher::~CStreamLauncher()
{
    StopStreaming();
}

void CStreamLauncher::FillStreamParams(IStreamPages& pages)
{
    std::memset(&params, 0, sizeof params);
    params.pushMode = pages.IsPull() ? 0 : 1;
    if (params.pushMode) {
        CopyText(params.host, pages.GetPushHost().c_str());
        params.port = pages.GetPushPort();
    } else {
        CopyText(params.host, pages.GetPullHost().c_str());
        params.port = pages.GetPullPort();
    }
    params.maxClients = pages.GetMaxClients();
    params.preview = pages.IsPreview() ? 1 : 0;
    params.previewWindow = pages.GetPreviewWindow();
    params.haveVideo = pages.HasVideo() ? 1 : 0;
    params.haveAudio = pages.HasAudio() ? 1 : 0;
    params.masterStream = pages.GetMasterStream();
    params.audioBitRate = pages.GetAudioBitRate();
    params.videoBitRate = pages.GetVideoBitRate();
    params.frameRate = pages.GetFrameRate();
    params.keyFrameInterval = pages.GetKeyFrameInterval();
    pages.GetFrameSize(params.width, params.height);
    params.previewRect = pages.GetPreviewRect();
    params.videoQuality = pages.GetQuality();
    params.audioFormat = pages.GetWaveFormat();
    CopyText(params.playerHost, pages.GetPlayerHost().c_str());
    params.playerPort = pages.GetPlayerPort();
    CopyText(params.streamUrl, pages.GetStreamUrl().c_str());
    params.logo = pages.GetLogo();
    // A reporter left by a start that never stopped is replaced, not leaked.
    reporter_ = std::make_unique<CErrorHandler>(target_, context_);
    params.errorHandler = reporter_.get();
    params.grabWindow = pages.SelectedWindow();
    params.audioCodec = pages.GetAudioCodec();
    params.videoCodec = pages.GetVideoCodec();
}

bool CStreamLauncher::OpenPlugins(IStreamPages& pages)
{
    const int32_t videoKind = pages.GetVideoKind();
    const int32_t audioKind = pages.GetAudioKind();
    if (KindsConflict(videoKind, audioKind))
        return false;

    enginePlugin = std::make_unique<LibX>(kEnginePluginFile);
    enginePlugin->Open(&params);

    switch (videoKind) {
    case kVideoCapture:
        params.videoCapture = 1;
        CopyText(params.videoSourceName, pages.GetVideoDevice().c_str());
        break;
    case kVideoFlv: CopyText(params.videoSourceName, pages.GetUrl().c_str()); break;
    case kVideoPicture: CopyText(params.videoSourceName, pages.GetPicture().c_str()); break;
    case kVideoMedia: CopyText(params.videoSourceName, pages.GetMedia().c_str()); break;
    case kVideoCamera: CopyText(params.videoSourceName, pages.GetCamera().c_str()); break;
    default: break;
    }
    if (const char* file = VideoPluginFile(videoKind))
        (videoKind == kVideoMedia ? audioPlugin : videoPlugin) = std::make_unique<LibX>(file);

    switch (audioKind) {
    case kAudioCapture:
        params.audioCapture = 1;
        CopyText(params.audioSourceName, pages.GetAudioDevice().c_str());
        break;
    case kAudioFile: CopyText(params.audioSourceName, pages.GetAudioMedia().c_str()); break;
    default: break;
    }
    if (const char* file = AudioPluginFile(audioKind))
        audioPlugin = std::make_unique<LibX>(file);

    if (videoPlugin)
        videoPlugin->Open(&params);
    if (audioPlugin)
        audioPlugin->Open(&params);

    if (pages.IsWebServerEnabled()) {
        playerPlugin = std::make_unique<LibX>(kPlayerPluginFile);
        playerPlugin->Open(&params);
    }
    return true;
}

void CStreamLauncher::StopStreaming()
{
    BeginStop(params);
    for (auto slot : {&audioPlugin, &videoPlugin, &enginePlugin, &playerPlugin}) {
        if (*slot) {
            (*slot)->Close(&params);
            slot->reset();
        }
    }
    EndStop(params, reporter_);
}
