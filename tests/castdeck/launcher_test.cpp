// The start and stop order, read back from stand-in plug-ins that report every _Open and _Close on
// the status line. This program runs from a folder of its own that holds those stand-ins under the
// program's plug-in file names (all but camerasource.so, which stands for a missing file).
#include "launcher.h"
#include "pluginhost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Pages with plain values; the defaults are a pull stream with video from a picture.
struct FakePages : IStreamPages {
    bool pull = true;
    std::string pushHost = "relay.example";
    int32_t pushPort = 8088;
    std::string pullHost = "127.0.0.1";
    int32_t pullPort = 8000;
    int32_t maxClients = 50;
    bool preview = true;
    bool video = true, audio = false;
    int32_t videoKind = kVideoPicture, audioKind = kAudioNone;
    std::u16string videoDevice = u"cam0", url = u"http://x/a.flv", picture = u"/tmp/p.png", media = u"/tmp/m.mp4",
                   camera = u"cam line", audioDevice = u"mic0", audioMedia = u"/tmp/a.mp3";
    bool webServer = false;
    WAVEFORMATEX format{};
    CLogo* logo = reinterpret_cast<CLogo*>(0x10);

    bool IsPull() override { return pull; }
    std::string GetPushHost() override { return pushHost; }
    int32_t GetPushPort() override { return pushPort; }
    std::string GetPullHost() override { return pullHost; }
    int32_t GetPullPort() override { return pullPort; }
    int32_t GetMaxClients() override { return maxClients; }
    bool IsPreview() override { return preview; }
    WindowHandle GetPreviewWindow() override { return 0x1234; }
    bool HasVideo() override { return video; }
    bool HasAudio() override { return audio; }
    int32_t GetMasterStream() override { return 1; }
    int32_t GetAudioBitRate() override { return 65536; }
    int32_t GetVideoBitRate() override { return 262144; }
    int32_t GetFrameRate() override { return 15; }
    int32_t GetKeyFrameInterval() override { return 30; }
    void GetFrameSize(int32_t& w, int32_t& h) override { w = 320; h = 240; }
    StreamRect GetPreviewRect() override { return {16, 24, 320, 240}; }
    int32_t GetQuality() override { return 3; }
    WAVEFORMATEX* GetWaveFormat() override { return &format; }
    std::string GetPlayerHost() override { return "127.0.0.2"; }
    int32_t GetPlayerPort() override { return 8080; }
    std::string GetStreamUrl() override { return "http://127.0.0.1:8000/stream.flv"; }
    CLogo* GetLogo() override { return logo; }
    WindowHandle SelectedWindow() override { return 0x77; }
    int32_t GetAudioCodec() override { return 1; }
    int32_t GetVideoCodec() override { return 1; }
    int32_t GetVideoKind() override { return video ? videoKind : 0; }
    int32_t GetAudioKind() override { return audio ? audioKind : 0; }
    std::u16string GetVideoDevice() override { return videoDevice; }
    std::u16string GetUrl() override { return url; }
    std::u16string GetPicture() override { return picture; }
    std::u16string GetMedia() override { return media; }
    std::u16string GetCamera() override { return camera; }
    std::u16string GetAudioDevice() override { return audioDevice; }
    std::u16string GetAudioMedia() override { return audioMedia; }
    bool IsWebServerEnabled() override { return webServer; }
};

bool AllZero(const StreamParams& params)
{
    static const StreamParams zero{};
    return std::memcmp(&params, &zero, sizeof params) == 0;
}

struct StreamRun {
    StatusRecorder status;
    CStreamLauncher launcher{&StatusRecorder::Target, &status};

    Lines Start(FakePages& pages)
    {
        launcher.FillStreamParams(pages);
        EXPECT_TRUE(launcher.OpenPlugins(pages));
        Lines lines = status.Texts();
        status.Clear();
        return lines;
    }
    Lines Stop()
    {
        launcher.StopStreaming();
        Lines lines = status.Texts();
        status.Clear();
        return lines;
    }
};

struct OrderCase {
    const char* what;
    bool video, audio;
    int32_t videoKind, audioKind;
    bool webServer;
    Lines opened;
    Lines closed;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.what;
}

class StartStopOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(StartStopOrder, OpensAfterTheEngineAndClosesAudioVideoEnginePlayer)
{
    const OrderCase& c = GetParam();
    FakePages pages;
    pages.video = c.video;
    pages.audio = c.audio;
    pages.videoKind = c.videoKind;
    pages.audioKind = c.audioKind;
    pages.webServer = c.webServer;
    StreamRun run;
    EXPECT_EQ(run.Start(pages), c.opened);
    EXPECT_TRUE(run.launcher.Running());
    EXPECT_EQ(run.Stop(), c.closed);
    EXPECT_TRUE(AllZero(run.launcher.params));
    EXPECT_FALSE(run.launcher.audioPlugin || run.launcher.videoPlugin || run.launcher.enginePlugin ||
                 run.launcher.playerPlugin);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartStopOrder, testing::Values(
    OrderCase{"PictureAudioFilePlayer", true, true, kVideoPicture, kAudioFile, true,
        {"open castcore.so engine=0",
         "open picturesource.so engine=1 v=/tmp/p.png a=/tmp/a.mp3 vc=0 ac=0",
         "open audiosource.so engine=1 v=/tmp/p.png a=/tmp/a.mp3 vc=0 ac=0",
         "open webplayer.so engine=1"},
        {"close audiosource.so status=888", "close picturesource.so status=888", "close castcore.so status=888",
         "close webplayer.so status=888"}},
    // One library in both slots: both names and flags are in the record before the first _Open.
    OrderCase{"CaptureTwice", true, true, kVideoCapture, kAudioCapture, false,
        {"open castcore.so engine=0", "open capturesource.so engine=1 v=cam0 a=mic0 vc=1 ac=1",
         "again capturesource.so"},
        {"close capturesource.so status=888", "idle capturesource.so", "close castcore.so status=888"}},
    // The media file sits in the audio slot and is closed first.
    OrderCase{"MediaAlone", true, false, kVideoMedia, kAudioNone, false,
        {"open castcore.so engine=0", "open moviesource.so engine=1 v=/tmp/m.mp4 a= vc=0 ac=0"},
        {"close moviesource.so status=888", "close castcore.so status=888"}},
    OrderCase{"ScreenHasNoSourceName", true, false, kVideoScreen, kAudioNone, false,
        {"open castcore.so engine=0", "open screensource.so engine=1 v= a= vc=0 ac=0"},
        {"close screensource.so status=888", "close castcore.so status=888"}},
    OrderCase{"FlvWithCaptureAudio", true, true, kVideoFlv, kAudioCapture, false,
        {"open castcore.so engine=0", "open flvsource.so engine=1 v=http://x/a.flv a=mic0 vc=0 ac=1",
         "open capturesource.so engine=1 v=http://x/a.flv a=mic0 vc=0 ac=1"},
        {"close capturesource.so status=888", "close flvsource.so status=888", "close castcore.so status=888"}},
    // Neither box ticked: the engine alone, with the player.
    OrderCase{"EngineAndPlayerOnly", false, false, kVideoPicture, kAudioFile, true,
        {"open castcore.so engine=0", "open webplayer.so engine=1"},
        {"close castcore.so status=888", "close webplayer.so status=888"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.what); });

TEST(Fill, WritesEveryFieldFromThePagesInBothModes)
{
    for (bool pull : {true, false}) {
        SCOPED_TRACE(pull ? "pull" : "push");
        FakePages pages;
        pages.pull = pull;
        StatusRecorder status;
        CStreamLauncher launcher(&StatusRecorder::Target, &status);
        launcher.FillStreamParams(pages);
        const StreamParams& p = launcher.params;
        EXPECT_EQ(p.pushMode, pull ? 0 : 1);
        EXPECT_STREQ(p.host, pull ? "127.0.0.1" : "relay.example");
        EXPECT_EQ(p.port, pull ? 8000 : 8088);
        EXPECT_EQ(p.maxClients, 50);
        EXPECT_EQ(p.preview, 1);
        EXPECT_EQ(p.previewWindow, 0x1234u);
        EXPECT_EQ(p.haveVideo, 1);
        EXPECT_EQ(p.haveAudio, 0);
        EXPECT_EQ(p.masterStream, 1);
        EXPECT_EQ(p.audioBitRate, 65536);
        EXPECT_EQ(p.videoBitRate, 262144);
        EXPECT_EQ(p.frameRate, 15);
        EXPECT_EQ(p.keyFrameInterval, 30);
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        EXPECT_EQ(p.previewRect.left, 16);
        EXPECT_EQ(p.previewRect.height, 240);
        EXPECT_EQ(p.videoQuality, 3);
        EXPECT_EQ(p.audioFormat, &pages.format);
        EXPECT_STREQ(p.playerHost, "127.0.0.2");
        EXPECT_EQ(p.playerPort, 8080);
        EXPECT_STREQ(p.streamUrl, "http://127.0.0.1:8000/stream.flv");
        EXPECT_EQ(p.logo, pages.logo);
        EXPECT_NE(p.errorHandler, nullptr);
        EXPECT_EQ(p.grabWindow, 0x77u);
        EXPECT_EQ(p.audioCodec, 1);
        EXPECT_EQ(p.videoCodec, 1);
        // Source names and capture flags come only after the engine's _Open.
        EXPECT_EQ(p.videoSourceName[0], 0);
        EXPECT_EQ(p.videoCapture, 0);
        EXPECT_EQ(p.engine, nullptr);
        launcher.StopStreaming();
        EXPECT_TRUE(AllZero(launcher.params));
    }
}

// A text longer than its field is cut before the terminating zero, and never inside a character: a
// two-byte "é" or a four-byte emoji across the 259th unit is left out whole.
TEST(Fill, TextsLongerThanTheirFieldsAreCutAtACharacterBoundary)
{
    const std::string ascii(258, 'h');
    struct Utf8Case {
        const char* what;
        std::string text;
        std::string kept;
    };
    const Utf8Case utf8Cases[] = {
        {"plain", std::string(400, 'h'), std::string(259, 'h')},
        {"e acute at 258", ascii + "\xC3\xA9" + std::string(41, 't'), ascii},
        {"e acute at 257, the last to fit", ascii.substr(1) + "\xC3\xA9" + std::string(41, 't'),
         ascii.substr(1) + "\xC3\xA9"},
        {"emoji at 257", ascii.substr(1) + "\xF0\x9F\x8E\xA5" + "t", ascii.substr(1)},
    };
    for (const Utf8Case& c : utf8Cases) {
        SCOPED_TRACE(c.what);
        for (bool pull : {true, false}) {
            FakePages pages;
            pages.pull = pull;
            (pull ? pages.pullHost : pages.pushHost) = c.text;
            StreamRun run;
            run.launcher.FillStreamParams(pages);
            EXPECT_EQ(std::string(run.launcher.params.host), c.kept);
            run.Stop();
        }
    }

    const std::u16string units(258, u'p');
    struct Utf16Case {
        const char* what;
        std::u16string text;
        std::u16string kept;
    };
    const Utf16Case utf16Cases[] = {
        {"plain", std::u16string(400, u'p'), std::u16string(259, u'p')},
        {"emoji at 258", units + u"\U0001F3A5" + std::u16string(41, u'q'), units},
        {"e acute at 258", units + u"\u00E9" + std::u16string(41, u'q'), units + u"\u00E9"},
        {"fits", units + u"q", units + u"q"},
    };
    for (const Utf16Case& c : utf16Cases) {
        SCOPED_TRACE(c.what);
        FakePages pages;
        pages.picture = c.text;
        pages.audio = true;
        pages.audioKind = kAudioFile;
        pages.audioMedia = c.text;
        StreamRun run;
        run.Start(pages);
        EXPECT_TRUE(std::u16string(run.launcher.params.videoSourceName) == c.kept);
        EXPECT_TRUE(std::u16string(run.launcher.params.audioSourceName) == c.kept);
        run.Stop();
    }
}

TEST(Stop, WhileIdleClosesNothingAndLeavesTheRecordZero)
{
    StreamRun run;
    EXPECT_TRUE(run.Stop().empty());
    EXPECT_TRUE(AllZero(run.launcher.params));
    EXPECT_FALSE(run.launcher.Running());
}

TEST(Stop, ClearsWhatTheCapturePluginPublished)
{
    FakePages pages;
    pages.videoKind = kVideoCapture;
    StreamRun run;
    run.Start(pages);
    EXPECT_EQ(run.launcher.params.tunerPresent, 1);
    run.Stop();
    EXPECT_EQ(run.launcher.params.tunerPresent, 0);
    EXPECT_EQ(run.launcher.params.tuner, nullptr);
}

TEST(Start, MediaFileWithAnAudioKindIsRefusedBeforeAnythingLoads)
{
    for (int32_t audioKind : {kAudioCapture, kAudioFile}) {
        FakePages pages;
        pages.videoKind = kVideoMedia;
        pages.audio = true;
        pages.audioKind = audioKind;
        StreamRun run;
        run.launcher.FillStreamParams(pages);
        EXPECT_FALSE(run.launcher.OpenPlugins(pages));
        EXPECT_TRUE(run.status.Texts().empty());
        EXPECT_FALSE(run.launcher.Running());
        run.Stop();
    }
    EXPECT_FALSE(KindsConflict(kVideoMedia, kAudioNone));
    EXPECT_FALSE(KindsConflict(kVideoPicture, kAudioFile));
}

// A missing file ends the program with the message and a failure status, after the engine opened.
TEST(StartDeathTest, MissingPluginFileEndsTheProgramWithAFailureStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakePages pages;
            pages.videoKind = kVideoCamera;
            StreamRun run;
            run.launcher.FillStreamParams(pages);
            run.launcher.OpenPlugins(pages);
        },
        testing::ExitedWithCode(kLoadFailureExitCode), "Error: Cannot load library");
}

// The Audio button reaches the capture plug-in in the audio slot whatever the video kind; a slot
// whose plug-in lacks the entry does nothing.
TEST(Properties, ReachThePluginInTheirSlot)
{
    FakePages pages;
    pages.videoKind = kVideoPicture;
    pages.audio = true;
    pages.audioKind = kAudioCapture;
    StreamRun run;
    run.Start(pages);
    ASSERT_TRUE(run.launcher.audioPlugin && run.launcher.videoPlugin);
    run.launcher.audioPlugin->AudioProperties(0x42);
    run.launcher.videoPlugin->VideoProperties(0x42);
    EXPECT_EQ(run.status.Texts(), Lines{"audio properties capturesource.so owner=66"});
    run.Stop();
}

TEST(LibX, BindsTheEntriesAPluginHasAndLeavesTheOthersNull)
{
    std::string error;
    auto lib = LibX::TryLoad("castcore.so", &error);
    ASSERT_TRUE(lib) << error;
    EXPECT_NE(lib->open, nullptr);
    EXPECT_NE(lib->close, nullptr);
    EXPECT_EQ(lib->videoProperties, nullptr);
    EXPECT_EQ(lib->audioProperties, nullptr);
    EXPECT_FALSE(LibX::TryLoad("camerasource.so", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
