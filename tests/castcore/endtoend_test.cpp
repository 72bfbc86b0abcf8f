// Real encoded frames (made by ffmpeg at test time) through the writer to a pull viewer and to a
// push relay over loopback, and an FLV file relayed the same way; ffprobe and ffmpeg must read
// every captured stream without an error.
#include "filerelay.h"
#include "flvengine.h"
#include "flvfilefill.h"
#include "flvparse.h"
#include "netpeers.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "pullsink.h"
#include "pushsink.h"
#include "relayprocess.h"
#include "runprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testkit::Eventually;

namespace {

struct Codecs {
    const char* name;
    const char* ffmpegArgs;
    int audioCodec, videoCodec;
    int rate, channels;
    const char* videoName;
    const char* audioName;
};

const Codecs kCodecs[] = {
    {"H263_MP3", "-c:v flv1 -c:a libmp3lame -b:a 64k -ar 44100 -ac 2", 0, 0, 44100, 2, "flv1", "mp3"},
    {"AVC_AAC", "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac -ar 22050 -ac 1", 1, 1, 22050, 1, "h264", "aac"},
};

void PrintTo(const Codecs& codecs, std::ostream* os) { *os << codecs.name; }

// The source file's frame rate, given to the engine as the program gives it the Video page's rate: the
// engine puts the frames on its grid, so that a late frame (a busy machine) never shares a frame slot
// with the next in the eyes of a reader that counts time in frames, as ffmpeg does.
constexpr int kFrameRate = 15;

// Runs a shell command; its exit status and what it wrote to stdout and stderr.
int RunCommand(const std::string& command, std::string* output)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    output->clear();
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output->append(buffer, n);
    return pclose(pipe);
}

class EndToEnd : public ::testing::TestWithParam<Codecs> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/castcore-net-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        source = dir + "/source.flv";
        std::string out;
        int rc = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=" +
                                std::to_string(kFrameRate) + " -f lavfi -i sine=frequency=440 -t 2 -g 15 " +
                         std::string(GetParam().ffmpegArgs) + " " + source,
                     &out);
        ASSERT_EQ(rc, 0) << out;
        file = flvparse::ReadFile(source);
        parsed = flvparse::Parse(file);
        ASSERT_EQ(parsed.error, "");
        ASSERT_GT(parsed.tags.size(), 30u);
        // The encoders' configurations, as the sequence headers of the file carry them.
        for (const auto& t : parsed.tags) {
            if (t.IsAacSequenceHeader())
                audioConfig = t.Payload();
            else if (t.IsAvcSequenceHeader())
                videoConfig = t.Payload();
        }
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // One stream record per sink, as the engine would have it for these codecs.
    void Fill(TestStream& stream)
    {
        const Codecs& c = GetParam();
        stream.SetAudioFormat(c.channels, c.rate);
        auto& p = stream.params;
        CopyText(p.host, "127.0.0.1");
        p.haveAudio = 1;
        p.haveVideo = 1;
        p.audioCodec = c.audioCodec;
        p.videoCodec = c.videoCodec;
        p.frameRate = kFrameRate;
        if (!audioConfig.empty()) {
            p.audioConfig = audioConfig.data();
            p.audioConfigSize = int32_t(audioConfig.size());
        }
        if (!videoConfig.empty()) {
            p.videoConfig = videoConfig.data();
            p.videoConfigSize = int32_t(videoConfig.size());
        }
    }

    // Sets up a pull sink with one viewer and a push sink with its relay, lets feed deliver through
    // both, stops them and keeps what the viewer and the relay received.
    void Stream(const std::function<void(CNetworkSink&, CNetworkSink&, StreamParams&, StreamParams&)>& feed)
    {
        TestStream pullStream, pushStream;
        Fill(pullStream);
        Fill(pushStream);
        CFlvEngine pullWriter, pushWriter;
        pullWriter.Init(&pullStream.params);
        pushWriter.Init(&pushStream.params);
        pullStream.params.flvEngine = &pullWriter;
        pushStream.params.flvEngine = &pushWriter;

        pullStream.params.port = testkit::FreePort();
        auto pull = std::make_unique<CPullSink>(&pullStream.params);
        ASSERT_EQ(pullStream.params.status, 1);
        pull->Start();
        auto viewer = netpeers::Reader::Connect(BoundPort(pull->listener));
        ASSERT_TRUE(viewer);
        viewer->Send("GET /stream.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(Eventually([&] { return LoadShared(pullStream.params.clientCount) == 1; }));

        netpeers::Listener relay;
        pushStream.params.pushMode = 1;
        pushStream.params.port = relay.Port();
        CPushSink push(&pushStream.params);
        push.Start();
        ASSERT_TRUE(Eventually([&] { return LoadShared(pushStream.params.pushConnected) == 1; }))
            << pushStream.status.Last();
        ASSERT_TRUE(Eventually([&] { return relay.Count() == 1; }));

        feed(*pull, push, pullStream.params, pushStream.params);

        EXPECT_EQ(LoadShared(pullStream.params.clientCount), 1);
        EXPECT_EQ(pushStream.params.pushConnected, 1);
        pull->Stop();
        pull.reset();
        push.Stop();
        EXPECT_TRUE(Eventually([&] { return viewer->Ended() && relay.Connection(0)->Ended(); }));
        auto split = flvparse::SplitHttp(viewer->Bytes());
        EXPECT_FALSE(split.head.empty());
        pulled = split.body;
        pushed = relay.Connection(0)->Bytes();
    }

    // ffprobe finds the codecs and the size, and decodes every frame of the stream without a message.
    void ExpectReadable(const std::vector<uint8_t>& bytes, const std::string& name)
    {
        SCOPED_TRACE(name);
        std::string path = dir + "/" + name + ".flv";
        ASSERT_TRUE(flvparse::WriteFile(path, bytes));
        std::string out;
        ASSERT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels "
                             "-of default=noprint_wrappers=1 " + path, &out), 0) << out;
        const Codecs& c = GetParam();
        std::string expected[] = {
            std::string("codec_name=") + c.videoName, "width=320", "height=240",
            std::string("codec_name=") + c.audioName, "sample_rate=" + std::to_string(c.rate),
            "channels=" + std::to_string(c.channels)};
        for (const auto& line : expected)
            EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << " not in:\n" << out;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(line.find('='), std::string::npos) << "ffprobe: " << line;

        // Decoding: one line per decoded frame; a decoder's complaint is a line of its own ("[h264 @ ...").
        ASSERT_EQ(RunCommand("ffprobe -v error -show_entries frame=media_type -of csv=p=0 " + path, &out), 0) << out;
        size_t video = 0, audio = 0;
        std::istringstream frames(out);
        for (std::string line; std::getline(frames, line);) {
            EXPECT_NE(line.rfind('[', 0), 0u) << "decoder: " << line;
            video += line.rfind("video", 0) == 0;
            audio += line.rfind("audio", 0) == 0;
        }
        auto s = flvparse::Parse(bytes);
        size_t videoTags = 0, audioTags = 0;
        for (const auto& t : s.tags) {
            videoTags += t.IsVideo() && t.IsMediaFrame();
            audioTags += t.IsAudio() && t.IsMediaFrame();
        }
        EXPECT_EQ(video, videoTags);
        EXPECT_EQ(audio, audioTags);
    }

    // Waits until the stream clock reaches ms after start.
    static void PaceTo(int64_t start, uint32_t ms)
    {
        int64_t due = start + ms;
        int64_t now = MonotonicMs();
        if (due > now)
            std::this_thread::sleep_for(std::chrono::milliseconds(due - now));
    }

    std::string dir, source;
    std::vector<uint8_t> file, audioConfig, videoConfig, pulled, pushed;
    flvparse::Stream parsed;
};

TEST_P(EndToEnd, EncodedFramesReachAPullViewerAndThePushRelayReadably)
{
    size_t frames = 0;
    Stream([&](CNetworkSink& pull, CNetworkSink& push, StreamParams&, StreamParams&) {
        int64_t start = MonotonicMs();
        for (const auto& t : parsed.tags) {
            if (!t.IsMediaFrame())
                continue;
            PaceTo(start, t.Time());
            auto payload = t.Payload();
            int64_t atUs = (start + t.Time()) * 1000;
            for (CNetworkSink* sink : {&pull, &push}) {
                if (t.IsVideo())
                    sink->SendVideo(payload.data(), int(payload.size()), t.IsKeyFrame() ? 1 : 0, atUs);
                else
                    sink->SendAudio(payload.data(), int(payload.size()), atUs);
            }
            ++frames;
        }
    });
    for (const auto* bytes : {&pulled, &pushed}) {
        auto s = flvparse::Parse(*bytes);
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(s.consumed, bytes->size());
        // Every frame arrived, after the onMetaData tag and the sequence headers.
        size_t headers = GetParam().audioCodec + GetParam().videoCodec;
        EXPECT_EQ(s.tags.size(), 1 + headers + frames);
    }
    ExpectReadable(pulled, "pulled");
    ExpectReadable(pushed, "pushed");
}

TEST_P(EndToEnd, RelayedFileReachesAPullViewerAndThePushRelayReadably)
{
    auto memory = flvfill::MemoryFile::From(file);
    CFlvFile reader;
    ASSERT_TRUE(memory.LoadHead(reader));
    Stream([&](CNetworkSink& pull, CNetworkSink& push, StreamParams& pullParams, StreamParams& pushParams) {
        pullParams.flvFile = &reader;
        pushParams.flvFile = &reader;
        int64_t start = MonotonicMs();
        for (size_t i = 0; i < memory.tags.size(); ++i) {
            memory.LoadTag(reader, i);
            PaceTo(start, reader.timestamp);
            // The push relay sends the file's own time; the pull viewer gets its own clock.
            push.SendTag();
            pull.SendTag();
        }
    });
    // The relay gets the file itself, byte for byte.
    EXPECT_EQ(pushed, file);
    auto s = flvparse::Parse(pulled);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.tags.size(), parsed.tags.size());
    ExpectReadable(pulled, "pulled");
    ExpectReadable(pushed, "pushed");
}

// Passes one connection on to the relay's gate and keeps a copy of what went through.
class Tap {
public:
    explicit Tap(uint16_t to) : listener_(ListenTcp("127.0.0.1", 0, 1)), to_(to)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~Tap()
    {
        ShutdownSocket(listener_);
        thread_.join();
        CloseSocket(listener_);
    }
    uint16_t Port() const { return BoundPort(listener_); }
    // The connection has ended and all of it went on to the relay.
    bool Done() const { return done_; }
    std::vector<uint8_t> Bytes()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return bytes_;
    }

private:
    void Run()
    {
        SOCKET from = AcceptTcp(listener_);
        if (from == INVALID_SOCKET)
            return;
        SOCKET relay = RelayProcess::Connect(to_);
        uint8_t buffer[65536];
        for (long got; (got = ReceiveSome(from, buffer, sizeof buffer)) > 0;) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                bytes_.insert(bytes_.end(), buffer, buffer + got);
            }
            if (!SendAll(relay, buffer, static_cast<size_t>(got)))
                break;
        }
        CloseSocket(from);
        CloseSocket(relay);
        done_ = true;
    }

    SOCKET listener_;
    std::atomic<bool> done_{false};
    uint16_t to_;
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::thread thread_;
};

// The times of the audio frames (sequence headers left out) in a parsed stream.
std::vector<uint32_t> AudioFrameTimes(const flvparse::Stream& s)
{
    std::vector<uint32_t> times;
    for (const auto& t : s.tags) {
        if (t.IsAudio() && t.IsMediaFrame())
            times.push_back(t.Time());
    }
    return times;
}

TEST_P(EndToEnd, PushedThroughTheRelayReachesFfmpegWithTheEnginesAudioSpacing)
{
    auto relay = std::make_unique<RelayProcess>();
    auto viewer = std::make_unique<netpeers::Reader>(RelayProcess::Connect(relay->viewerPort));
    Tap tap(relay->gatePort);
    // ffmpeg decodes what the relay serves, to the end of the stream, and says what it dislikes.
    std::string scratch = dir + "/decoder";
    std::filesystem::create_directory(scratch);
    runprocess::Result decoded;
    std::jthread decoder([&, url = "tcp://127.0.0.1:" + std::to_string(relay->viewerPort)] {
        decoded = runprocess::Run({"ffmpeg", "-nostdin", "-v", "warning", "-i", url, "-map", "0", "-f", "null", "-"},
                                  scratch);
    });
    ASSERT_TRUE(relay->WaitForViewers(2));  // both viewers are in before the encoder starts

    TestStream stream;
    Fill(stream);
    CFlvEngine writer;
    writer.Init(&stream.params);
    stream.params.flvEngine = &writer;
    stream.params.pushMode = 1;
    stream.params.port = tap.Port();
    CPushSink push(&stream.params);
    push.Start();
    ASSERT_TRUE(Eventually([&] { return LoadShared(stream.params.pushConnected) == 1; })) << stream.status.Last();
    int64_t start = MonotonicMs();
    for (const auto& t : parsed.tags) {
        if (!t.IsMediaFrame())
            continue;
        PaceTo(start, t.Time());
        auto payload = t.Payload();
        if (t.IsVideo())
            push.SendVideo(payload.data(), int(payload.size()), t.IsKeyFrame() ? 1 : 0, (start + t.Time()) * 1000);
        else
            push.SendAudio(payload.data(), int(payload.size()), (start + t.Time()) * 1000);
    }
    push.Stop();
    // All the engine sent has gone through the tap before it is counted: counted while it still
    // came in, the relay's viewer could be one frame ahead of the count.
    ASSERT_TRUE(Eventually([&] { return tap.Done(); }));
    std::vector<uint32_t> sent = AudioFrameTimes(flvparse::Parse(tap.Bytes()));
    std::vector<uint32_t> relayed;
    EXPECT_TRUE(Eventually([&] {
        relayed = AudioFrameTimes(flvparse::Parse(viewer->Bytes()));
        return sent.size() > 20 && relayed.size() >= sent.size();
    })) << relayed.size() << " of " << sent.size();
    // The relay's end closes its viewers, which ends the decoder.
    relay.reset();
    decoder.join();
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "");

    ASSERT_EQ(relayed.size(), sent.size());
    for (size_t i = 1; i < sent.size(); ++i) {
        int64_t spacing = int64_t{relayed[i]} - relayed[i - 1];
        int64_t engineSpacing = int64_t{sent[i]} - sent[i - 1];
        EXPECT_LE(std::abs(spacing - engineSpacing), 1) << "audio frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EndToEnd, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<Codecs>& info) { return std::string(info.param.name); });

}  // namespace
