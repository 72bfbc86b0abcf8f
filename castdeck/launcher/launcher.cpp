#include "launcher.h"

#include <algorithm>
#include <cstring>

namespace {

// Texts longer than a record field are cut, at a character boundary so that no plug-in gets half a
// character: a UTF-8 continuation byte or a lone high surrogate never ends the kept part.
void CopyWhole(char (&field)[kTextChars], const std::string& text)
{
    size_t keep = std::min(text.size(), size_t(kTextChars - 1));
    if (keep < text.size()) {
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
    }
    CopyText(field, text.substr(0, keep).c_str());
}

void CopyWhole(char16_t (&field)[kTextChars], const std::u16string& text)
{
    size_t keep = std::min(text.size(), size_t(kTextChars - 1));
    if (keep < text.size() && keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
        --keep;
    CopyText(field, text.substr(0, keep).c_str());
}

}  // namespace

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
        CopyWhole(params.host, pages.GetPushHost());
        params.port = pages.GetPushPort();
    } else {
        CopyWhole(params.host, pages.GetPullHost());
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
    CopyWhole(params.playerHost, pages.GetPlayerHost());
    params.playerPort = pages.GetPlayerPort();
    CopyWhole(params.streamUrl, pages.GetStreamUrl());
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
        CopyWhole(params.videoSourceName, pages.GetVideoDevice());
        break;
    case kVideoFlv: CopyWhole(params.videoSourceName, pages.GetUrl()); break;
    case kVideoPicture: CopyWhole(params.videoSourceName, pages.GetPicture()); break;
    case kVideoMedia: CopyWhole(params.videoSourceName, pages.GetMedia()); break;
    case kVideoCamera: CopyWhole(params.videoSourceName, pages.GetCamera()); break;
    default: break;
    }
    if (const char* file = VideoPluginFile(videoKind))
        (videoKind == kVideoMedia ? audioPlugin : videoPlugin) = std::make_unique<LibX>(file);

    switch (audioKind) {
    case kAudioCapture:
        params.audioCapture = 1;
        CopyWhole(params.audioSourceName, pages.GetAudioDevice());
        break;
    case kAudioFile: CopyWhole(params.audioSourceName, pages.GetAudioMedia()); break;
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
