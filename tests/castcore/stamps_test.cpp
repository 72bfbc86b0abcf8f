// Time stamps as players meet them: every kind of sound source through the real engine (castcore.so
// with the source plug-ins, loaded as the program loads them) to a pull viewer and, through the relay
// program, to a push viewer. ffmpeg reads each stream for 10 s and must have nothing to say; a
// second viewer keeps the bytes, in which every audio stamp rises and no video stamp goes back.
#include "flvparse.h"
#include "netpeers.h"
#include "platform/errortext.h"
#include "pluginhost.h"
#include "relayprocess.h"
#include "runprocess.h"
#include "streamfill.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testkit::Eventually;

namespace {

struct Source {
    const char* name;
    const char* plugin;     // the source plug-in that plays it
    bool audioSlot;         // named in the audio slot (else the video slot)
    const char* file;
    const char* ffmpegArgs; // how ffmpeg makes it
    int audioCodec;         // the engine's: 0 MP3, 1 AAC
    int haveVideo;
};

#define TONE(rate, channels) \
    "-f lavfi -i sine=frequency=440:sample_rate=" #rate ":duration=14 -ac " #channels

const Source kSources[] = {
    {"Wav44kStereo", "audiosource.so", true, "tone.wav", TONE(44100, 2) " -c:a pcm_s16le", 0, 0},
    {"Flac", "audiosource.so", true, "tone.flac", TONE(32000, 2) " -c:a flac", 1, 0},
    {"Mp38kMono", "audiosource.so", true, "tone.mp3", TONE(8000, 1) " -c:a libmp3lame", 0, 0},
    {"Wav48kSixChannels", "audiosource.so", true, "tone6.wav", TONE(48000, 6) " -c:a pcm_s16le", 1, 0},
    {"MediaFileWithAac", "moviesource.so", false, "media.mp4",
     "-f lavfi -i testsrc=size=640x480:rate=25:duration=14 " TONE(44100, 2)
     " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac",
     1, 1},
    {"RelayedFlvFile", "flvsource.so", false, "relayed.flv",
     "-f lavfi -i testsrc=size=320x240:rate=25:duration=14 " TONE(44100, 2)
     " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g 25 -c:a aac",
     1, 1},
};

#undef TONE

enum class Sink { Pull, Push };

struct Case {
    const Source* source;
    Sink sink;
};

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const Source& source : kSources)
        for (Sink sink : {Sink::Pull, Sink::Push})
            cases.push_back({&source, sink});
    return cases;
}

std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.source->name) + (info.param.sink == Sink::Pull ? "_Pull" : "_Push");
}


// ffmpeg reading 10 s of a stream on its own thread; what it said once it has ended.
class Reading {
public:
    Reading(const std::string& url, const std::string& scratch)
    {
        std::filesystem::create_directory(scratch);
        thread_ = std::thread([this, url, scratch] {
            result = runprocess::Run({"timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "10", "-map", "0", "-f",
                                      "null", "-"},
                                     scratch);
        });
    }
    ~Reading() { Wait(); }
    void Wait()
    {
        if (thread_.joinable())
            thread_.join();
    }
    runprocess::Result result;

private:
    std::thread thread_;
};

class Stamps : public testing::TestWithParam<Case> {};

TEST_P(Stamps, FfmpegReadsTenSecondsQuietlyAndEveryViewersAudioStampsRise)
{
    const Source& source = *GetParam().source;
    bool push = GetParam().sink == Sink::Push;
    runprocess::Scratch scratch("castcore-stamps");
    ASSERT_FALSE(scratch.path.empty());
    std::string media = scratch.path + "/" + source.file, out;
    auto made = runprocess::Run({"sh", "-c", "ffmpeg -nostdin -v error -y " + std::string(source.ffmpegArgs) + " " + media},
                                scratch.path);
    ASSERT_EQ(made.status, 0) << made.err;

    LoadedPlugin engine("castcore.so");
    ASSERT_TRUE(engine.Loaded()) << engine.Error();
    LoadedPlugin plugin(source.plugin);
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    TestStream stream;
    StreamParams& p = stream.params;
    stream.SetAudioFormat(2, 44100);
    EncodingSettings settings;
    settings.audioCodec = source.audioCodec;
    settings.haveVideo = source.haveVideo;
    FillEncoding(p, settings);

    // Both viewers are in before the sound starts, so that they have the stream from its beginning.
    std::unique_ptr<RelayProcess> relay;
    std::unique_ptr<netpeers::Reader> keeper;
    std::unique_ptr<Reading> ffmpeg;
    if (push) {
        relay = std::make_unique<RelayProcess>();
        keeper = std::make_unique<netpeers::Reader>(RelayProcess::Connect(relay->viewerPort));
        ffmpeg = std::make_unique<Reading>("tcp://127.0.0.1:" + std::to_string(relay->viewerPort),
                                           scratch.path + "/ffmpeg");
        ASSERT_TRUE(relay->WaitForViewers(2));
        p.pushMode = 1;
        p.port = relay->gatePort;
        engine.Open(&p);
        ASSERT_NE(p.engine, nullptr);
    } else {
        p.port = testkit::FreePort();
        engine.Open(&p);
        ASSERT_NE(p.engine, nullptr);
        ASSERT_EQ(LoadShared(p.status), 1) << stream.status.Last();
        keeper = netpeers::Reader::Connect(uint16_t(p.port));
        ASSERT_TRUE(keeper);
        keeper->Send("GET /stream.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ffmpeg = std::make_unique<Reading>("http://127.0.0.1:" + std::to_string(p.port) + "/stream.flv",
                                           scratch.path + "/ffmpeg");
        ASSERT_TRUE(Eventually([&] { return LoadShared(p.clientCount) == 2; }));
    }
    CopyText(source.audioSlot ? p.audioSourceName : p.videoSourceName, Utf8ToUtf16(media).c_str());
    plugin.Open(&p);

    ffmpeg->Wait();
    stream.Stop({&plugin, &engine});
    EXPECT_EQ(ffmpeg->result.status, 0);
    EXPECT_EQ(ffmpeg->result.err, "") << "ffmpeg said something";

    std::vector<uint8_t> bytes = keeper->Bytes();
    if (!push)
        bytes = flvparse::SplitHttp(bytes).body;
    flvparse::Stream s = flvparse::Parse(bytes);
    ASSERT_EQ(s.error, "");
    int64_t firstAudio = -1, lastAudio = -1, lastVideo = -1;
    for (size_t i = 0; i < s.tags.size(); ++i) {
        const flvparse::Tag& t = s.tags[i];
        if (!t.IsMediaFrame())
            continue;
        int64_t time = t.Time();
        if (t.IsAudio()) {
            EXPECT_GT(time, lastAudio) << "audio tag " << i;
            if (firstAudio < 0)
                firstAudio = time;
            lastAudio = time;
        } else if (t.IsVideo()) {
            EXPECT_GE(time, lastVideo) << "video tag " << i;
            lastVideo = time;
        }
    }
    // The ten seconds ffmpeg read, at least.
    EXPECT_GE(lastAudio - firstAudio, 9500);
}

INSTANTIATE_TEST_SUITE_P(Sources, Stamps, testing::ValuesIn(AllCases()), CaseName);

}  // namespace
