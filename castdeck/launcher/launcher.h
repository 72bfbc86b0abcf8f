// The stream's start and stop: fills the record from the wizard's pages, loads and opens the
// plug-ins in their fixed order, and closes and frees them in theirs.
#pragma once

#include "errorhandler.h"
#include "libx.h"
#include "streamparams.h"

#include <cstdint>
#include <memory>
#include <string>

// Video kinds of the sources page (0: no video).
enum VideoKind : int32_t {
    kVideoNone = 0,
    kVideoCapture = 1,
    kVideoFlv = 2,
    kVideoPicture = 3,
    kVideoMedia = 4,
    kVideoCamera = 5,
    kVideoScreen = 6,
};
// Audio kinds (0: no audio).
enum AudioKind : int32_t {
    kAudioNone = 0,
    kAudioCapture = 1,
    kAudioFile = 2,
};

// The plug-in files, by kind; null where a kind loads nothing.
const char* VideoPluginFile(int32_t videoKind);
const char* AudioPluginFile(int32_t audioKind);
constexpr const char* kEnginePluginFile = "castcore.so";
constexpr const char* kPlayerPluginFile = "webplayer.so";

// A media file brings its own sound and sits in the audio slot; with an audio kind as well, both
// would claim that slot and one would never be opened. Such a start is refused.
bool KindsConflict(int32_t videoKind, int32_t audioKind);
constexpr const char* kKindsConflictText =
    "A media file brings its own sound: untick Audio or choose another video source.";

// What the wizard's pages hand out to a start. Texts for 8-bit record fields are UTF-8; source names
// are UTF-16 and already "?" when the page's text is empty.
class IStreamPages {
public:
    virtual ~IStreamPages() = default;

    virtual bool IsPull() = 0;
    virtual std::string GetPushHost() = 0;
    virtual int32_t GetPushPort() = 0;
    virtual std::string GetPullHost() = 0;
    virtual int32_t GetPullPort() = 0;
    virtual int32_t GetMaxClients() = 0;
    virtual bool IsPreview() = 0;
    virtual WindowHandle GetPreviewWindow() = 0;
    virtual bool HasVideo() = 0;
    virtual bool HasAudio() = 0;
    virtual int32_t GetMasterStream() = 0;
    virtual int32_t GetAudioBitRate() = 0;
    virtual int32_t GetVideoBitRate() = 0;
    virtual int32_t GetFrameRate() = 0;
    virtual int32_t GetKeyFrameInterval() = 0;
    virtual void GetFrameSize(int32_t& width, int32_t& height) = 0;
    virtual StreamRect GetPreviewRect() = 0;
    virtual int32_t GetQuality() = 0;
    virtual WAVEFORMATEX* GetWaveFormat() = 0;
    virtual std::string GetPlayerHost() = 0;
    virtual int32_t GetPlayerPort() = 0;
    virtual std::string GetStreamUrl() = 0;
    virtual CLogo* GetLogo() = 0;
    virtual WindowHandle SelectedWindow() = 0;
    virtual int32_t GetAudioCodec() = 0;
    virtual int32_t GetVideoCodec() = 0;

    virtual int32_t GetVideoKind() = 0;
    virtual int32_t GetAudioKind() = 0;
    virtual std::u16string GetVideoDevice() = 0;
    virtual std::u16string GetUrl() = 0;
    virtual std::u16string GetPicture() = 0;
    virtual std::u16string GetMedia() = 0;
    virtual std::u16string GetCamera() = 0;
    virtual std::u16string GetAudioDevice() = 0;
    virtual std::u16string GetAudioMedia() = 0;
    virtual bool IsWebServerEnabled() = 0;
};

// Why a start with what the pages hold is refused, or empty when it may go ahead: the kinds conflict
// (kKindsConflictText), or a text does not fit its record field, which the text names. A cut text
// would open another file or host than the one the user gave.
std::string StartRefusal(IStreamPages& pages);

// The stop's bookends, shared with the test host: the stopping mark before the first _Close, and
// after the last one the reporter deleted and the record zeroed.
void BeginStop(StreamParams& params);
void EndStop(StreamParams& params, std::unique_ptr<CErrorHandler>& reporter);

// One stream record and the four plug-in slots. Runs on one thread (the program's GUI thread).
class CStreamLauncher {
public:
    // Reports of the running stream go to target; it must copy the text and never wait for the
    // thread that runs the stop.
    CStreamLauncher(StatusTarget target, void* context);
    ~CStreamLauncher();
    CStreamLauncher(const CStreamLauncher&) = delete;
    CStreamLauncher& operator=(const CStreamLauncher&) = delete;

    // Zeroes the record and fills it from the pages, with a new reporter.
    void FillStreamParams(IStreamPages& pages);
    // After the fill: loads and opens the engine, the sources and, when enabled, the player. A
    // plug-in file that cannot be loaded ends the program. False (nothing loaded) when StartRefusal
    // gives a text; the caller refuses such a start before the fill.
    bool OpenPlugins(IStreamPages& pages);
    // Closes audio, video, engine, player, each freed right after its _Close; then the reporter is
    // deleted and the record zeroed. Harmless while idle.
    void StopStreaming();

    bool Running() const { return enginePlugin != nullptr; }

    StreamParams params{};
    // Declaration order as the program's window holds them.
    std::unique_ptr<LibX> audioPlugin;
    std::unique_ptr<LibX> videoPlugin;
    std::unique_ptr<LibX> enginePlugin;
    std::unique_ptr<LibX> playerPlugin;

private:
    StatusTarget target_;
    void* context_;
    std::unique_ptr<CErrorHandler> reporter_;
};
