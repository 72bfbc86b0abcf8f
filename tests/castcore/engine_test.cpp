// castcore.so through the test host, as the program drives it: synthetic frames and a PCM tone in
// real time from two source threads, pull viewers (one from the start, one joining late) and a push
// relay; ffprobe must decode all that every receiver got without an error. Also the entries' rules and the
// end of the process when a codec library cannot be loaded.
#include "avlibs.h"
#include "flvparse.h"
#include "netpeers.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "pluginhost.h"
#include "runprocess.h"
#include "streamfill.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

using testkit::Eventually;

namespace {

struct Pair {
    const char* name;
    int videoCodec, audioCodec;
    int channels, rate;
    const char* videoName;  // as ffprobe names the codecs
    const char* audioName;
};

const Pair kPairs[] = {
    {"H263_MP3", 0, 0, 2, 44100, "flv1", "mp3"},
    {"H263_AAC", 0, 1, 1, 22050, "flv1", "aac"},
    {"AVC_MP3", 1, 0, 1, 22050, "h264", "mp3"},
    {"AVC_AAC", 1, 1, 2, 44100, "h264", "aac"},
};

void PrintTo(const Pair& pair, std::ostream* os) { *os << pair.name; }

constexpr int kWidth = 320, kHeight = 240, kFrameRate = 15;

using testkit::FreePort;


void Fill(TestStream& stream, const Pair& pair)
{
    EncodingSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.frameRate = kFrameRate;
    settings.keyFrameInterval = 16;
    settings.videoBitRate = 524288;
    settings.audioBitRate = 65536;
    settings.videoCodec = pair.videoCodec;
    settings.audioCodec = pair.audioCodec;
    FillEncoding(stream.params, settings);
    stream.SetAudioFormat(pair.channels, pair.rate);
}

// The two sources: bottom-up BGR frames with a moving bar at the frame rate, and a 440 Hz tone in
// blocks of the engine's size at the pace of the sound, each on its own thread, until stopped.
class Sources {
public:
    explicit Sources(StreamParams& params) : params_(params)
    {
        video_ = std::thread([this] { Video(); });
        audio_ = std::thread([this] { Audio(); });
    }
    ~Sources() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (video_.joinable())
            video_.join();
        if (audio_.joinable())
            audio_.join();
    }
    int frames = 0;
    long blocks = 0;

private:
    void Video()
    {
        std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 3);
        int64_t start = MonotonicMs();
        for (int n = 0; !stop_; ++n) {
            for (int i = 0; i < kHeight; ++i)
                for (int j = 0; j < kWidth; ++j) {
                    uint8_t* p = frame.data() + (size_t(i) * kWidth + j) * 3;
                    bool bar = (j + n * 4) % kWidth < 40;
                    p[0] = uint8_t(bar ? 240 : j * 255 / kWidth);
                    p[1] = uint8_t(bar ? 240 : i * 255 / kHeight);
                    p[2] = uint8_t(bar ? 30 : 128);
                }
            if (INetworkCallback* engine = params_.engine)
                engine->OnVideoFrame(frame.data(), int(frame.size()));
            ++frames;
            SleepUntil(start + int64_t(n + 1) * 1000 / kFrameRate);
        }
    }
    void Audio()
    {
        const WAVEFORMATEX& f = *params_.audioFormat;
        int blockBytes = LoadShared(params_.audioBlockBytes);
        if (blockBytes <= 0)
            return;
        int samples = blockBytes / f.nBlockAlign;
        std::vector<uint8_t> block(static_cast<size_t>(blockBytes));
        int64_t start = MonotonicMs();
        long sample = 0;
        for (long n = 0; !stop_; ++n) {
            for (int i = 0; i < samples; ++i, ++sample) {
                auto s = int16_t(6000 * std::sin(2 * M_PI * 440.0 * double(sample) / f.nSamplesPerSec));
                for (int c = 0; c < f.nChannels; ++c) {
                    block[(size_t(i) * f.nChannels + c) * 2] = uint8_t(s);
                    block[(size_t(i) * f.nChannels + c) * 2 + 1] = uint8_t(uint16_t(s) >> 8);
                }
            }
            if (INetworkCallback* engine = params_.engine)
                engine->OnAudioBlock(block.data(), blockBytes);
            ++blocks;
            SleepUntil(start + (n + 1) * samples * 1000L / long(f.nSamplesPerSec));
        }
    }
    void SleepUntil(int64_t ms)
    {
        int64_t wait = ms - MonotonicMs();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }

    StreamParams& params_;
    std::atomic<bool> stop_{false};
    std::thread video_, audio_;
};

struct Probe {
    std::map<std::string, std::map<std::string, std::string>> streams;  // by codec_type
    std::string decodeErrors;
    int decodeStatus = -1;
    long videoFrames = 0, audioFrames = 0;
};

// What ffprobe finds in an FLV file, decoding every frame of it (-count_frames); decoders report
// what they cannot decode as errors. (ffmpeg's own muxers are not used: they also complain about
// two tags of the same millisecond, which a source that delivers in bursts gives.)
Probe ProbeFile(const std::string& file, const std::string& scratch)
{
    Probe probe;
    auto info = runprocess::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                 "stream=codec_type,codec_name,width,height,sample_rate,channels,nb_read_frames",
                                 "-of", "default=nw=1", file},
                                scratch);
    std::istringstream lines(info.out);
    std::string line;
    std::map<std::string, std::string> current;
    auto flush = [&] {
        if (!current.empty())
            probe.streams[current["codec_type"]] = current;
        current.clear();
    };
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        if (key == "codec_name")
            flush();
        current[key] = line.substr(eq + 1);
    }
    flush();
    probe.decodeStatus = info.status;
    probe.decodeErrors = info.err;
    if (probe.streams.count("video"))
        probe.videoFrames = std::atol(probe.streams["video"]["nb_read_frames"].c_str());
    if (probe.streams.count("audio"))
        probe.audioFrames = std::atol(probe.streams["audio"]["nb_read_frames"].c_str());
    return probe;
}

// Keeps the whole records of an FLV stream in a file and checks what ffprobe makes of it.
void ExpectDecodes(const std::vector<uint8_t>& flv, const Pair& pair, const std::string& file,
                   const std::string& scratch, long minVideoFrames, long minAudioFrames)
{
    flvparse::Stream parsed = flvparse::Parse(flv);
    ASSERT_EQ(parsed.error, "");
    ASSERT_TRUE(parsed.hasHead);
    EXPECT_EQ(parsed.TypeFlags(), 0x05);
    std::vector<uint8_t> whole(flv.begin(), flv.begin() + long(parsed.consumed));
    ASSERT_TRUE(flvparse::WriteFile(file, whole));

    Probe probe = ProbeFile(file, scratch);
    EXPECT_EQ(probe.decodeStatus, 0);
    EXPECT_EQ(probe.decodeErrors, "") << "ffprobe reported errors";
    ASSERT_TRUE(probe.streams.count("video")) << "no video stream";
    ASSERT_TRUE(probe.streams.count("audio")) << "no audio stream";
    auto& video = probe.streams["video"];
    auto& audio = probe.streams["audio"];
    EXPECT_EQ(video["codec_name"], pair.videoName);
    EXPECT_EQ(video["width"], std::to_string(kWidth));
    EXPECT_EQ(video["height"], std::to_string(kHeight));
    EXPECT_EQ(audio["codec_name"], pair.audioName);
    EXPECT_EQ(audio["sample_rate"], std::to_string(pair.rate));
    EXPECT_EQ(audio["channels"], std::to_string(pair.channels));
    EXPECT_GE(probe.videoFrames, minVideoFrames);
    EXPECT_GE(probe.audioFrames, minAudioFrames);
}

class EngineEndToEnd : public testing::TestWithParam<Pair> {};

// Whether an FLV stream (after its HTTP head, when it has one) holds at least this many video and
// audio frames so far.
bool HasFrames(const std::vector<uint8_t>& bytes, bool http, size_t video, size_t audio)
{
    auto s = flvparse::Parse(http ? flvparse::SplitHttp(bytes).body : bytes);
    size_t videoFrames = 0, audioFrames = 0;
    for (const auto& t : s.tags) {
        videoFrames += t.IsVideo() && t.IsMediaFrame();
        audioFrames += t.IsAudio() && t.IsMediaFrame();
    }
    return videoFrames >= video && audioFrames >= audio;
}

}  // namespace

// Pull mode: a viewer from the start and one that joins while the stream runs each get a stream
// that decodes without an error, with video of the frame size and audio at the source's rate.
TEST_P(EngineEndToEnd, PullViewersGetDecodableStreams)
{
    const Pair& pair = GetParam();
    runprocess::Scratch scratch("castcore-enc");
    ASSERT_FALSE(scratch.path.empty());
    LoadedPlugin engine("castcore.so");
    ASSERT_TRUE(engine.Loaded()) << engine.Error();
    TestStream stream;
    Fill(stream, pair);
    uint16_t port = FreePort();
    stream.params.port = port;
    engine.Open(&stream.params);
    ASSERT_NE(stream.params.engine, nullptr);
    ASSERT_EQ(stream.params.status, 1) << stream.status.Last();
    ASSERT_GT(stream.params.audioBlockBytes, 0);

    auto first = netpeers::Reader::Connect(port);
    ASSERT_TRUE(first);
    first->Send("GET /stream.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return LoadShared(stream.params.clientCount) == 1; }));

    Sources sources(stream.params);
    // The late viewer comes once the first has had more than a second of the stream.
    ASSERT_TRUE(Eventually([&] { return HasFrames(first->Bytes(), true, 15, 30); }));
    auto late = netpeers::Reader::Connect(port);
    ASSERT_TRUE(late);
    late->Send("GET /stream.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return LoadShared(stream.params.clientCount) == 2; }));
    EXPECT_TRUE(Eventually([&] { return HasFrames(late->Bytes(), true, 10, 20); }));
    sources.Stop();
    stream.Stop({&engine});
    ASSERT_TRUE(Eventually([&] { return first->Ended() && late->Ended(); }));

    int viewer = 0;
    for (auto* reader : {first.get(), late.get()}) {
        SCOPED_TRACE(viewer == 0 ? "first viewer" : "late viewer");
        flvparse::HttpSplit split = flvparse::SplitHttp(reader->Bytes());
        ASSERT_EQ(split.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << split.head;
        // What each had when the sources stopped (the late one from its first key frame on).
        ExpectDecodes(split.body, pair, scratch.path + "/viewer" + std::to_string(viewer) + ".flv", scratch.path,
                      viewer == 0 ? 20 : 8, viewer == 0 ? 40 : 15);
        ++viewer;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EngineEndToEnd, testing::ValuesIn(kPairs),
                         [](const testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

// Push mode: the engine connects to a TCP listener standing in for the relay and writes the stream
// there.
TEST(EnginePush, TheRelayGetsADecodableStream)
{
    const Pair& pair = kPairs[3];
    runprocess::Scratch scratch("castcore-enc");
    netpeers::Listener relay;
    ASSERT_TRUE(relay.Listening());
    LoadedPlugin engine("castcore.so");
    ASSERT_TRUE(engine.Loaded()) << engine.Error();
    TestStream stream;
    Fill(stream, pair);
    stream.params.pushMode = 1;
    stream.params.port = relay.Port();
    engine.Open(&stream.params);
    ASSERT_NE(stream.params.engine, nullptr);
    ASSERT_TRUE(Eventually([&] { return LoadShared(stream.params.pushConnected) == 1; })) << stream.status.Last();
    {
        Sources sources(stream.params);
        EXPECT_TRUE(Eventually([&] { return relay.Count() == 1 && HasFrames(relay.Connection(0)->Bytes(), false, 20, 40); }));
    }
    stream.Stop({&engine});
    ASSERT_TRUE(Eventually([&] { return relay.Count() == 1 && relay.Connection(0)->Ended(); }));
    ExpectDecodes(relay.Connection(0)->Bytes(), pair, scratch.path + "/relay.flv", scratch.path, 15, 30);
}

// One engine per loaded module: a second open changes nothing, a second close does nothing.
TEST(EngineEntries, OpenTwiceCloseTwice)
{
    LoadedPlugin engine("castcore.so");
    ASSERT_TRUE(engine.Loaded()) << engine.Error();
    TestStream stream;
    Fill(stream, kPairs[0]);
    stream.params.port = FreePort();
    engine.Open(&stream.params);
    INetworkCallback* first = stream.params.engine;
    ASSERT_NE(first, nullptr);
    void* writer = stream.params.flvEngine;
    engine.Open(&stream.params);
    EXPECT_EQ(stream.params.engine, first);
    EXPECT_EQ(stream.params.flvEngine, writer);
    engine.Close(&stream.params);
    EXPECT_EQ(stream.params.engine, nullptr);
    EXPECT_EQ(stream.params.flvEngine, nullptr);
    engine.Close(&stream.params);
    EXPECT_EQ(stream.params.engine, nullptr);
}

// A codec library that cannot be loaded ends the process with a failure status after the message
// "Cannot load library <file>"; libavutil is looked for first. The probe runs from a folder of its
// own, where unloadable files of the libraries' names come first in the search.
TEST(EngineLibraries, AMissingLibraryEndsTheProcessWithItsName)
{
    std::string folder = ProgramFolder();
    std::string engine = folder + "castcore.so";
    const std::string avutil = kAvUtilFile, avcodec = kAvCodecFile;
    struct Case {
        const char* name;
        std::vector<std::string> broken;
        int status;
        std::string message;  // empty: none expected
        std::string notMessage;
    } cases[] = {
        {"no avutil", {avutil, avcodec}, 1, "Error: Cannot load library " + avutil, "libavcodec"},
        {"no avcodec", {avcodec}, 1, "Error: Cannot load library " + avcodec, "libavutil"},
        {"both there", {}, 0, "", "Cannot load library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runprocess::Scratch scratch("castcore-enc");
        std::filesystem::copy_file(folder + "castcore_loadprobe", scratch.path + "/castcore_loadprobe");
        std::filesystem::permissions(scratch.path + "/castcore_loadprobe", std::filesystem::perms::owner_all);
        for (const std::string& file : c.broken)
            ASSERT_TRUE(flvparse::WriteFile(scratch.path + "/" + file, {'n', 'o', 't', ' ', 'E', 'L', 'F'}));
        auto result = runprocess::Run({scratch.path + "/castcore_loadprobe", engine}, scratch.path);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (!c.message.empty()) {
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        }
        EXPECT_EQ(result.err.find(c.notMessage), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("opened") != std::string::npos, c.status == 0) << result.out;
    }
}
