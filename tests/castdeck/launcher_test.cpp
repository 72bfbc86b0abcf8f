// The start and stop order, read back from stand-in plug-ins that report every _Open and _Close on
// the status line. This program runs from a folder of its own that holds those stand-ins under the
// program's plug-in file names (all but camerasource.so, which stands for a missing file).
#include "launcher.h"
#include "pluginhost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Pages with plain values; the defaults are a pull stream with video from a picture.
struct FakePages : IStreamPages {
    // A test sets only the members its case is about and leaves the rest, so changing a default
    // here shifts the expected lines and record values in the tests below.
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
    // The player host differs from the pull host, and the player port 8080 from both stream ports,
    // so a fill that mixed up the two sets of values would fail the comparison in the Fill test.
    std::string playerHost = "127.0.0.2", streamUrl = "http://127.0.0.1:8000/stream.flv";
    bool webServer = false;
    // The record takes the address of this member and not a copy, as the Fill test checks, so the
    // pages have to outlive the time the record is in use.
    WAVEFORMATEX format{};
    // A made-up address with no object behind it. It is there to be compared after the fill;
    // nothing in these tests may follow it.
    CLogo* logo = reinterpret_cast<CLogo*>(0x10);

    bool IsPull() override { return pull; }
    std::string GetPushHost() override { return pushHost; }
    int32_t GetPushPort() override { return pushPort; }
    std::string GetPullHost() override { return pullHost; }
    int32_t GetPullPort() override { return pullPort; }
    int32_t GetMaxClients() override { return maxClients; }
    bool IsPreview() override { return preview; }
    // The window handles are made up too, and unlike each other: 0x1234 for the preview and 0x77
    // for the selected window, so that each record field shows which getter it came from.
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
    std::string GetPlayerHost() override { return playerHost; }
    int32_t GetPlayerPort() override { return 8080; }
    std::string GetStreamUrl() override { return streamUrl; }
    CLogo* GetLogo() override { return logo; }
    WindowHandle SelectedWindow() override { return 0x77; }
    int32_t GetAudioCodec() override { return 1; }
    int32_t GetVideoCodec() override { return 1; }
    // An unticked box reports kind 0 whatever the member holds. With video false and videoKind
    // kVideoPicture the launcher sees 0, which is how the EngineAndPlayerOnly case can name two
    // kinds and still expect no source plug-in.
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

// Compares raw bytes, padding included, so a field added to the record is covered without a change
// here. The static object gives a reference whose bytes are all zero. A stop that reset only some
// of the fields would fail this.
bool AllZero(const StreamParams& params)
{
    static const StreamParams zero{};
    return std::memcmp(&params, &zero, sizeof params) == 0;
}

// One launcher with the recorder it reports to. A test makes a new one for each start, so no
// status line or open slot carries over from another case.
struct StreamRun {
    StatusRecorder status;
    // The launcher is given the address of status, so status has to stay declared above it:
    // members are built in this order and destroyed in reverse, which keeps the recorder alive for
    // the launcher's whole life.
    CStreamLauncher launcher{&StatusRecorder::Target, &status};

    // Fills the record, opens the plug-ins and returns the status lines of the opening. It expects
    // the start to succeed; tests of a refused start call the two launcher methods themselves.
    Lines Start(FakePages& pages)
    {
        // The fill comes first because the plug-ins are opened with the record it writes.
        launcher.FillStreamParams(pages);
        EXPECT_TRUE(launcher.OpenPlugins(pages));
        Lines lines = status.Texts();
        // Emptied after the copy, so that the next call to Stop returns the closing lines alone
        // and can be compared with a whole list.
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

// One row of the order test: what the pages say, and the exact status lines expected from the
// start and from the stop. The lists are compared whole, so an extra, missing or swapped line
// fails.
struct OrderCase {
    const char* what;
    bool video, audio;
    int32_t videoKind, audioKind;
    bool webServer;
    Lines opened;
    Lines closed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.what;
}

class StartStopOrder : public testing::TestWithParam<OrderCase> {};

// Runs one start and stop per case. Besides the order of the lines it checks that the stop leaves
// nothing behind: a zero record and four empty plug-in slots, as a further start needs.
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
    // Still running although the lines were cleared: the state comes from the launcher and not
    // from the recorder.
    EXPECT_TRUE(run.launcher.Running());
    EXPECT_EQ(run.Stop(), c.closed);
    EXPECT_TRUE(AllZero(run.launcher.params));
    EXPECT_FALSE(run.launcher.audioPlugin || run.launcher.videoPlugin || run.launcher.enginePlugin ||
                 run.launcher.playerPlugin);
}

// In each row the engine opens first and prints engine=0, since the record has no engine until
// that _Open has run; those after it print engine=1. Video opens before audio and closes after it,
// and the player is last both ways. When capture fills both slots the library opens once: the
// second slot gives an "again" line, and of the two closes the first does the work and the second
// reports "idle".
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
        // A reference to the launcher's own record, not a copy, so the checks read what a plug-in
        // would be handed.
        const StreamParams& p = launcher.params;
        // The flag is the reverse of the page's answer: IsPull() true gives 0, false gives 1.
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
        // The pages have no getter for this one. The launcher supplies it itself, so the test can
        // only ask that it is set.
        EXPECT_NE(p.errorHandler, nullptr);
        EXPECT_EQ(p.grabWindow, 0x77u);
        EXPECT_EQ(p.audioCodec, 1);
        EXPECT_EQ(p.videoCodec, 1);
        // Source names and capture flags come only after the engine's _Open.
        EXPECT_EQ(p.videoSourceName[0], 0);
        EXPECT_EQ(p.videoCapture, 0);
        EXPECT_EQ(p.engine, nullptr);
        // A stop after a fill with no plug-in opened must still wipe the record.
        launcher.StopStreaming();
        EXPECT_TRUE(AllZero(launcher.params));
    }
}

// Every text the start copies into a record field: one that fits (259 units, 8-bit fields counting
// bytes) is handed on whole; one unit more and the start is refused with a text naming it, before
// anything is loaded, rather than a plug-in opening a cut name.
struct TextCase {
    const char* what;  // the name the refusal gives
    // Receives the same text in both widths and stores the one its field uses; the other is
    // ignored.
    std::function<void(FakePages&, std::string, std::u16string)> set;
    // Tells whether the record field holds exactly the given text. The refusal branch calls it
    // with two empty texts to show that the field was left empty.
    std::function<bool(const StreamParams&, const std::string&, const std::u16string&)> handedOn;
};

// Builds one row for each text a page can supply. The names must match the wording of the refusal,
// because the test puts them into the expected message.
std::vector<TextCase> TextCases()
{
    // Serves both host rows, since the pull host and the push host end up in the same record
    // field.
    auto hostIs = [](const StreamParams& p, const std::string& t, const std::u16string&) { return p.host == t; };
    auto videoIs = [](const StreamParams& p, const std::string&, const std::u16string& t) {
        return std::u16string(p.videoSourceName) == t;
    };
    auto audioIs = [](const StreamParams& p, const std::string&, const std::u16string& t) {
        return std::u16string(p.audioSourceName) == t;
    };
    // Makes a setter for one kind of video source: it selects the kind and writes the text through
    // a pointer to member. Both are captured by value because the returned lambda outlives this
    // call.
    auto video = [](int32_t kind, std::u16string FakePages::*name) {
        return [kind, name](FakePages& pages, const std::string&, const std::u16string& text) {
            pages.videoKind = kind;
            pages.*name = text;
        };
    };
    auto audio = [](int32_t kind, std::u16string FakePages::*name) {
        return [kind, name](FakePages& pages, const std::string&, const std::u16string& text) {
            // Needed here but not in the video setter: audio is off by default, and with it off
            // the pages report kind 0, so the long name would never be looked at.
            pages.audio = true;
            pages.audioKind = kind;
            pages.*name = text;
        };
    };
    return {
        {"pull host", [](FakePages& pages, std::string text, std::u16string) { pages.pullHost = text; }, hostIs},
        {"push host",
         [](FakePages& pages, std::string text, std::u16string) {
             // Without this the launcher would take the short pull host, and the over-long push
             // host would go unnoticed.
             pages.pull = false;
             pages.pushHost = text;
         },
         hostIs},
        {"player host", [](FakePages& pages, std::string text, std::u16string) { pages.playerHost = text; },
         [](const StreamParams& p, const std::string& t, const std::u16string&) { return p.playerHost == t; }},
        {"stream URL", [](FakePages& pages, std::string text, std::u16string) { pages.streamUrl = text; },
         [](const StreamParams& p, const std::string& t, const std::u16string&) { return p.streamUrl == t; }},
        {"video device name", video(kVideoCapture, &FakePages::videoDevice), videoIs},
        {"FLV file or URL", video(kVideoFlv, &FakePages::url), videoIs},
        {"picture path", video(kVideoPicture, &FakePages::picture), videoIs},
        {"media file path", video(kVideoMedia, &FakePages::media), videoIs},
        {"audio device name", audio(kAudioCapture, &FakePages::audioDevice), audioIs},
        {"audio file path", audio(kAudioFile, &FakePages::audioMedia), audioIs},
    };
}

// Runs each text at each length, ten texts by five lengths, with new pages and a new launcher
// every time, so a failure points to one pair through the trace.
TEST(Start, TextsThatDoNotFitTheirFieldsRefuseTheStartNamingTheField)
{
    // One short of the limit, so that the rows below reach it, or pass it, by what they add to the
    // end.
    const std::string ascii(258, 'h');
    const std::u16string units(258, u'p');
    struct Length {
        const char* what;
        std::string narrow;
        std::u16string wide;
        bool fits;
    };
    // Lengths count units, not characters. The accented letter takes two bytes in UTF-8 and the
    // emoji two units in UTF-16, so 257 + 2 = 259 still fits, while 258 + 2 = 260 does not. In
    // that last case a plain cut at 259 would also leave half a character behind.
    const Length lengths[] = {
        {"259", ascii + "t", units + u"q", true},
        {"259 with a two-unit character last", ascii.substr(1) + "\xC3\xA9", units.substr(1) + u"\U0001F3A5", true},
        {"260", ascii + "tt", units + u"qq", false},
        {"two-unit character across the end", ascii + "\xC3\xA9", units + u"\U0001F3A5", false},
        {"300", std::string(300, 'h'), std::u16string(300, u'p'), false},
    };
    for (const TextCase& c : TextCases()) {
        for (const Length& length : lengths) {
            SCOPED_TRACE(std::string(c.what) + ", " + length.what);
            FakePages pages;
            c.set(pages, length.narrow, length.wide);
            StreamRun run;
            // Asked of the pages alone, before the launcher has done anything. OpenPlugins below
            // must come to the same verdict by itself.
            const std::string refusal = StartRefusal(pages);
            // Done for refused texts as well, because the fill is the step that could leave a
            // shortened text in the record.
            run.launcher.FillStreamParams(pages);
            if (length.fits) {
                EXPECT_EQ(refusal, "");
                EXPECT_TRUE(run.launcher.OpenPlugins(pages));
                EXPECT_TRUE(c.handedOn(run.launcher.params, length.narrow, length.wide));
            } else {
                EXPECT_EQ(refusal, "Cannot start: the " + std::string(c.what) +
                                       " is longer than the 259 characters a stream takes.");
                // Nothing is loaded or opened, and no field holds a cut text.
                EXPECT_FALSE(run.launcher.OpenPlugins(pages));
                EXPECT_FALSE(run.launcher.Running());
                EXPECT_TRUE(run.status.Texts().empty());
                EXPECT_TRUE(c.handedOn(run.launcher.params, "", u""));
            }
            // Also run after a refusal, where there is nothing to close, so both branches end with
            // the launcher idle.
            run.Stop();
        }
    }
}

// A stop with no start before it must be harmless: no _Close is reported and the record stays as
// it was built.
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
    // Shows that the plug-in did write to the record while opening. Without this check the zeros
    // after the stop would prove nothing.
    EXPECT_EQ(run.launcher.params.tunerPresent, 1);
    run.Stop();
    EXPECT_EQ(run.launcher.params.tunerPresent, 0);
    EXPECT_EQ(run.launcher.params.tuner, nullptr);
}

// A media file takes the audio slot for itself, so an audio source chosen beside it would have no
// slot to go to. The launcher has to turn down the pair as a whole.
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
        // Not even the engine's line may be there: the check comes before the first library is
        // loaded.
        EXPECT_TRUE(run.status.Texts().empty());
        EXPECT_FALSE(run.launcher.Running());
        run.Stop();
    }
    // The rule is narrow: a media file without an audio kind is allowed, and so is a picture with
    // an audio file.
    EXPECT_FALSE(KindsConflict(kVideoMedia, kAudioNone));
    EXPECT_FALSE(KindsConflict(kVideoPicture, kAudioFile));
}

// A missing file ends the program with the message and a failure status, after the engine opened.
TEST(StartDeathTest, MissingPluginFileEndsTheProgramWithAFailureStatus)
{
    // In this style GoogleTest starts the test program again for the child process instead of
    // carrying on from a bare fork, which matters once libraries or threads are in play. The flag
    // is restored after the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, which must exit by itself inside OpenPlugins with the
    // load-failure code. The text is matched against what the child wrote to its standard error.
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
    // An assertion that ends the test, because the next lines call through both pointers.
    ASSERT_TRUE(run.launcher.audioPlugin && run.launcher.videoPlugin);
    run.launcher.audioPlugin->AudioProperties(0x42);
    // The picture plug-in has no such entry, so this call must add no line. That is why the whole
    // list is compared with the single audio line, whose owner=66 is 0x42 in decimal.
    run.launcher.videoPlugin->VideoProperties(0x42);
    EXPECT_EQ(run.status.Texts(), Lines{"audio properties capturesource.so owner=66"});
    run.Stop();
}

// An entry a library does not export is no load error: its pointer stays null and callers have to
// cope with that. A library that cannot be loaded gives an empty result and a reason in the error
// text.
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
