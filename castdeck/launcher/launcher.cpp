/*
 * Turns the wizard's page values into one shared stream record and drives the plug-in libraries
 * with it. StartRefusal reads the pages without touching the record, FillStreamParams rebuilds the
 * record, and OpenPlugins adds the source names and capture flags while it loads the libraries.
 * Each Open and Close receives the address of the same record, so the launcher must stay in place
 * from the first Open to the last Close. StopStreaming undoes a start and leaves the record zeroed
 * for the next fill.
 */
#include "launcher.h"

#include <cstring>
#include <utility>

namespace {

// Whether a text fits its record field with the terminating zero; 8-bit fields count bytes.
template <typename Char>
bool Fits(const std::basic_string<Char>& text)
{
    // The comparison is strict to keep room for the zero: kTextChars - 1 units fit, kTextChars do
    // not. UTF-16 names count code units, so a character outside the basic plane takes two.
    return text.size() < size_t(kTextChars);
}

// A text is copied whole or not at all: a start whose texts do not fit is refused before the fill is
// used, and a field left empty never names a file or host the user did not give.
template <typename Char>
void CopyWhole(Char (&field)[kTextChars], const std::basic_string<Char>& text)
{
    // The temporary empty string lives until the end of the full expression, so its pointer is
    // still valid while CopyText reads it.
    CopyText(field, Fits(text) ? text.c_str() : std::basic_string<Char>().c_str());
}

// The source name a kind writes into the record, and what the user calls it; no name for a kind that
// writes none.
struct SourceName {
    const char* what = nullptr;
    std::u16string text;
};

// StartRefusal and OpenPlugins both take the name from here, so the text that is measured and the
// text that is stored come from the same page getter.
SourceName VideoSourceName(IStreamPages& pages, int32_t videoKind)
{
    switch (videoKind) {
    case kVideoCapture: return {"video device name", pages.GetVideoDevice()};
    case kVideoFlv: return {"FLV file or URL", pages.GetUrl()};
    case kVideoPicture: return {"picture path", pages.GetPicture()};
    case kVideoMedia: return {"media file path", pages.GetMedia()};
    case kVideoCamera: return {"camera line", pages.GetCamera()};
    // kVideoScreen ends here as well as kVideoNone: it loads a plug-in but has no name, so its
    // name field stays empty.
    default: return {};
    }
}

SourceName AudioSourceName(IStreamPages& pages, int32_t audioKind)
{
    switch (audioKind) {
    case kAudioCapture: return {"audio device name", pages.GetAudioDevice()};
    case kAudioFile: return {"audio file path", pages.GetAudioMedia()};
    default: return {};
    }
}

std::string TooLongText(const char* what)
{
    return std::string("Cannot start: the ") + what + " is longer than the " + std::to_string(kTextChars - 1) +
           " characters a stream takes.";
}

}  // namespace

// Null, for kVideoNone or an unknown kind, tells OpenPlugins to leave the slot empty.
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

// Asking for the plug-in file instead of comparing with kAudioNone lets an unknown audio kind
// count as no audio. Video 4 with audio 1 conflicts; video 4 with audio 0, or video 1 with audio
// 1, does not.
bool KindsConflict(int32_t videoKind, int32_t audioKind)
{
    return videoKind == kVideoMedia && AudioPluginFile(audioKind) != nullptr;
}

std::string StartRefusal(IStreamPages& pages)
{
    const int32_t videoKind = pages.GetVideoKind();
    const int32_t audioKind = pages.GetAudioKind();
    if (KindsConflict(videoKind, audioKind))
        return kKindsConflictText;
    // Only the host of the chosen mode is measured, so an overlong push host does not block a pull
    // start.
    const bool pull = pages.IsPull();
    const std::pair<const char*, std::string> texts[] = {
        {pull ? "pull host" : "push host", pull ? pages.GetPullHost() : pages.GetPushHost()},
        {"player host", pages.GetPlayerHost()},
        {"stream URL", pages.GetStreamUrl()},
    };
    for (const auto& [what, text] : texts) {
        if (!Fits(text))
            return TooLongText(what);
    }
    for (const SourceName& name : {VideoSourceName(pages, videoKind), AudioSourceName(pages, audioKind)}) {
        if (name.what && !Fits(name.text))
            return TooLongText(name.what);
    }
    return {};
}

void BeginStop(StreamParams& params)
{
    StoreShared(params.status, kStatusStopping);
}

// The record's errorHandler points at the reporter, so this may run only after the last Close.
// Zeroing the record then drops the pointer to the deleted reporter.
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
    // Member destruction alone would unload the libraries without calling their Close. Stopping in
    // the body also keeps the record and the reporter alive while the plug-ins close.
    StopStreaming();
}

void CStreamLauncher::FillStreamParams(IStreamPages& pages)
{
    // Plug-ins are handed this record's address, so a fill belongs before the first Open and not
    // during a running stream.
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
    // Only the address is stored, so the format's owner must outlive the stream.
    params.audioFormat = pages.GetWaveFormat();
    CopyWhole(params.playerHost, pages.GetPlayerHost());
    params.playerPort = pages.GetPlayerPort();
    CopyWhole(params.streamUrl, pages.GetStreamUrl());
    params.logo = pages.GetLogo();
    // A reporter left by a start that never stopped is replaced, not leaked.
    reporter_ = std::make_unique<CErrorHandler>(target_, context_);
    // The record merely borrows the reporter; reporter_ owns it until EndStop.
    params.errorHandler = reporter_.get();
    params.grabWindow = pages.SelectedWindow();
    params.audioCodec = pages.GetAudioCodec();
    params.videoCodec = pages.GetVideoCodec();
}

bool CStreamLauncher::OpenPlugins(IStreamPages& pages)
{
    // Checked before anything loads, because CopyWhole would have left an overlong host or URL
    // empty in the record.
    if (!StartRefusal(pages).empty())
        return false;
    const int32_t videoKind = pages.GetVideoKind();
    const int32_t audioKind = pages.GetAudioKind();

    enginePlugin = std::make_unique<LibX>(kEnginePluginFile);
    // The engine opens before the source fields below are set, so its Open finds the capture flags
    // and source names still zero from the fill.
    enginePlugin->Open(&params);

    if (videoKind == kVideoCapture)
        params.videoCapture = 1;
    CopyWhole(params.videoSourceName, VideoSourceName(pages, videoKind).text);
    // A media file's plug-in goes into audioPlugin and videoPlugin stays empty. The refusal above
    // ensures that the audio kind then has no file that would replace it.
    if (const char* file = VideoPluginFile(videoKind))
        (videoKind == kVideoMedia ? audioPlugin : videoPlugin) = std::make_unique<LibX>(file);

    if (audioKind == kAudioCapture)
        params.audioCapture = 1;
    CopyWhole(params.audioSourceName, AudioSourceName(pages, audioKind).text);
    if (const char* file = AudioPluginFile(audioKind))
        audioPlugin = std::make_unique<LibX>(file);

    // Sources open only after both kinds have written their fields. With capture chosen for both,
    // capturesource.so gets one LibX per slot, and the first Open already sees both capture flags
    // at 1.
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
    // The sources close before the engine they were opened after. Empty slots are skipped, so a
    // stop while idle only marks and zeroes the record.
    for (auto slot : {&audioPlugin, &videoPlugin, &enginePlugin, &playerPlugin}) {
        if (*slot) {
            (*slot)->Close(&params);
            slot->reset();
        }
    }
    EndStop(params, reporter_);
}
