// The relay between real peers: the ffmpeg command line pushes a live FLV stream to the gate port,
// and ffmpeg and ffprobe read the viewer port as bare FLV over TCP.
#include "flvformat.h"
#include "platform/clock.h"
#include "relaytest.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace {

// ffprobe's stream lines in a fixed order.
std::string SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line + "\n";
    return sorted;
}

class EndToEnd : public RelayProcessTest {
protected:
    std::string ViewerUrl() { return "tcp://127.0.0.1:" + std::to_string(viewerPort); }

    // A live stream of seconds, paced in real time, from ffmpeg's test sources.
    std::unique_ptr<ChildProcess> PushStream(const std::vector<std::string>& codecs, int seconds,
                                             const std::string& video = "testsrc=size=320x240:rate=25")
    {
        std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", video,
                                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                                      "-t", std::to_string(seconds)};
        argv.insert(argv.end(), codecs.begin(), codecs.end());
        argv.insert(argv.end(), {"-f", "flv", "tcp://127.0.0.1:" + std::to_string(gatePort)});
        return std::make_unique<ChildProcess>(argv);
    }
    // Decodes seconds of the viewer stream and lists every frame.
    std::unique_ptr<ChildProcess> Decode(int seconds)
    {
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            "ffmpeg", "-nostdin", "-v", "error", "-i", ViewerUrl(), "-t", std::to_string(seconds), "-map", "0",
            "-f", "framecrc", "-"});
    }
    std::unique_ptr<ChildProcess> Probe()
    {
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            "ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
            ViewerUrl()});
    }
    static void ExpectDecoded(ChildProcess& viewer, int minVideo, int minAudio, const char* who)
    {
        SCOPED_TRACE(who);
        ASSERT_EQ(viewer.WaitExit(60000), 0) << viewer.Errors();
        EXPECT_EQ(viewer.Errors(), "");
        FrameCount count = CountFrames(viewer.Output());
        std::printf("%s: %d video and %d audio frames\n", who, count.video, count.audio);
        EXPECT_GE(count.video, minVideo);
        EXPECT_GE(count.audio, minAudio);
    }
};

TEST_F(EndToEnd, H264AndAacReachViewersThatCameEarlyAndLate)
{
    // This viewer waits for the encoder: it gets the head before its first tag.
    auto early = Decode(4);
    ASSERT_NE(relay->WaitForLine("1 active connection(s)."), -1);
    auto encoder = PushStream({"-c:v", "libx264", "-bf", "0", "-g", "25", "-c:a", "aac"}, 14);
    ASSERT_NE(relay->WaitForLine("Encoder is connected."), -1) << encoder->Errors();

    // These join 3 s in, long after the sequence headers and the first key frame went out.
    usleep(3000000);
    auto late = Decode(4);
    auto probe = Probe();

    ExpectDecoded(*early, 50, 100, "early viewer");
    ExpectDecoded(*late, 40, 100, "late viewer");
    ASSERT_EQ(probe->WaitExit(60000), 0) << probe->Errors();
    EXPECT_EQ(SortedLines(probe->Output()), "aac\nh264,320,240\n");
    EXPECT_EQ(encoder->WaitExit(60000), 0) << encoder->Errors();
}

TEST_F(EndToEnd, FlvVideoAndMp3ReachALateViewer)
{
    auto encoder = PushStream({"-c:v", "flv1", "-g", "25", "-c:a", "libmp3lame", "-ar", "44100"}, 10);
    ASSERT_NE(relay->WaitForLine("Encoder is connected."), -1) << encoder->Errors();
    usleep(3000000);
    auto probe = Probe();
    auto viewer = Decode(3);
    ASSERT_EQ(probe->WaitExit(60000), 0) << probe->Errors();
    EXPECT_EQ(SortedLines(probe->Output()), "flv1,320,240\nmp3\n");
    ExpectDecoded(*viewer, 30, 60, "late viewer");
    EXPECT_EQ(encoder->WaitExit(60000), 0) << encoder->Errors();
}

TEST_F(EndToEnd, AViewerThatStopsReadingIsDroppedWhileAnotherKeepsDecoding)
{
    // The stalled viewer comes from 127.0.0.2, so its console lines tell it apart; a small receive
    // buffer and a fast stream fill the connection within seconds.
    SOCKET stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(::bind(stalled, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(viewerPort);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_NE(relay->WaitForLine("127.0.0.2 is connected."), -1);

    auto viewer = Decode(20);
    auto encoder = PushStream({"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "16M", "-bf", "0", "-g", "25",
                               "-c:a", "aac"},
                              26, "testsrc2=size=640x360:rate=25");
    int64_t start = MonotonicMs();
    ASSERT_NE(relay->WaitForLine("Encoder is connected."), -1) << encoder->Errors();
    int dropped = relay->WaitForLine("127.0.0.2 is disconnected.", 60000);
    EXPECT_NE(dropped, -1) << relay->Output();
    std::printf("stalled viewer dropped %lld ms after the encoder started\n",
                static_cast<long long>(MonotonicMs() - start));
    // The other viewer was still there when the stalled one went, and decodes to the end.
    EXPECT_EQ(relay->WaitForLine("127.0.0.1 is disconnected.", 0), -1);
    ExpectDecoded(*viewer, 100, 200, "reading viewer");
    EXPECT_EQ(encoder->WaitExit(60000), 0) << encoder->Errors();
    CloseSocket(stalled);
}

TEST_F(EndToEnd, IdleAndDrippingGateConnectionsDoNotKeepARealEncoderOut)
{
    std::vector<SOCKET> idle;
    for (int i = 0; i < 5; ++i)
        idle.push_back(ConnectLocal(gatePort));
    std::vector<SOCKET> dripping{ConnectLocal(gatePort), ConnectLocal(gatePort)};
    std::vector<std::unique_ptr<Dripper>> drippers;
    for (SOCKET s : dripping)
        drippers.push_back(std::make_unique<Dripper>(s, FlvHead(), 1000));
    ASSERT_TRUE(testkit::Eventually([&] {
        std::vector<std::string> lines = relay->Lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                   return line.find("Encoder is connected.") != std::string::npos;
               }) == 7;
    }));
    SOCKET viewer = ConnectLocal(viewerPort);
    ASSERT_NE(relay->WaitForLine("1 active connection(s)."), -1);

    int64_t start = MonotonicMs();
    auto encoder = PushStream({"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-c:a", "aac"}, 6);
    // The stream head, then a whole tag.
    ReceiveHeadAndOneTag(viewer, relay->Output());
    if (HasFatalFailure())
        return;
    int64_t elapsed = MonotonicMs() - start;
    std::printf("the viewer had the encoder's first tag %lld ms after the encoder started\n",
                static_cast<long long>(elapsed));
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(encoder->WaitExit(60000), 0) << encoder->Errors();
    drippers.clear();
    CloseSocket(viewer);
    for (SOCKET s : idle)
        CloseSocket(s);
    for (SOCKET s : dripping)
        CloseSocket(s);
}

TEST_F(EndToEnd, AnEdgeRelayFedByAnFfmpegBridgeServesViewersOfTheOrigin)
{
    // Relays chain with nothing of their own: ffmpeg reads the origin as a viewer and pushes what it
    // reads, unchanged, to the edge's gate.
    uint16_t edgeGate = testkit::FreePort();
    uint16_t edgePort = testkit::FreePort();
    ChildProcess edge(RelayCommand({"-gate", std::to_string(edgeGate), "-port", std::to_string(edgePort)}));
    ASSERT_NE(edge.WaitForLine("Press CTRL-C to stop."), -1) << edge.Output() << edge.Errors();

    auto encoder = PushStream({"-c:v", "libx264", "-bf", "0", "-g", "25", "-c:a", "aac"}, 14);
    ASSERT_NE(relay->WaitForLine("Encoder is connected."), -1) << encoder->Errors();
    ChildProcess bridge({"ffmpeg", "-nostdin", "-v", "error", "-i", ViewerUrl(), "-c", "copy", "-f", "flv",
                         "tcp://127.0.0.1:" + std::to_string(edgeGate)});
    ASSERT_NE(edge.WaitForLine("Encoder is connected."), -1) << bridge.Errors();

    ChildProcess viewer({"ffmpeg", "-nostdin", "-v", "error", "-i", "tcp://127.0.0.1:" + std::to_string(edgePort),
                         "-t", "4", "-map", "0", "-f", "framecrc", "-"});
    ExpectDecoded(viewer, 50, 100, "viewer of the edge");
    EXPECT_EQ(encoder->WaitExit(60000), 0) << encoder->Errors();
    // The bridge stays a viewer of the origin until it is ended here.
    edge.Write("q\n");
    EXPECT_EQ(edge.WaitExit(20000), 0);
    EXPECT_EQ(edge.Errors(), "");
}

// The audio tags' times in an FLV byte stream that starts with its head.
std::vector<uint32_t> AudioTimes(const Bytes& stream)
{
    std::vector<uint32_t> times;
    if (stream.size() < flv::kStreamHeadBytes)
        return times;
    size_t at = flv::kStreamHeadBytes;
    while (at + flv::kTagHeaderBytes <= stream.size()) {
        size_t size = flv::kTagHeaderBytes + flv::DataSize(&stream[at]) + flv::kPreviousTagSizeBytes;
        if (at + size > stream.size())
            break;
        if (flv::TagType(&stream[at]) == flv::kTagAudio)
            times.push_back(flv::ReadTimestamp(&stream[at]));
        at += size;
    }
    return times;
}

TEST_F(EndToEnd, ACopiedPushKeepsTheEncodersAudioSpacingAndDecodesWithoutComplaint)
{
    // A file made now, pushed as it stands at its own pace, twice: the second push is a new encoder
    // whose clock starts again.
    std::string file = ::testing::TempDir() + "relay_copy_" + std::to_string(::getpid()) + ".flv";
    ChildProcess make(MakeFlvCommand(file, 4));
    ASSERT_EQ(make.WaitExit(60000), 0) << make.Errors();
    const Bytes source = ReadFile(file);
    std::vector<uint32_t> sourceTimes = AudioTimes(source);
    ASSERT_GT(sourceTimes.size(), 100u);

    // A raw viewer keeps every byte; ffmpeg decodes the same stream and says what it dislikes.
    SOCKET raw = ConnectLocal(viewerPort);
    ASSERT_NE(relay->WaitForLine("1 active connection(s)."), -1);
    auto decoder = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-v", "warning", "-i", ViewerUrl(), "-t", "7.5", "-map", "0", "-f", "null", "-"});
    ASSERT_NE(relay->WaitForLine("2 active connection(s)."), -1);
    for (int push = 0; push < 2; ++push) {
        ChildProcess encoder({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", file, "-c", "copy", "-f", "flv",
                              "tcp://127.0.0.1:" + std::to_string(gatePort)});
        ASSERT_EQ(encoder.WaitExit(60000), 0) << encoder.Errors();
        ASSERT_TRUE(testkit::Eventually([&] {
            std::vector<std::string> lines = relay->Lines();
            return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                       return line.find("Encoder is disconnected.") != std::string::npos;
                   }) == push + 1;
        }));
    }
    // Everything both pushes sent, and whatever more would come within a moment.
    Bytes relayed;
    uint8_t buffer[65536];
    int64_t deadline = MonotonicMs() + 20000;
    while (MonotonicMs() < deadline && AudioTimes(relayed).size() < 2 * sourceTimes.size()) {
        long n = WaitReadable(raw, 1000) ? ReceiveSome(raw, buffer, sizeof buffer) : 0;
        if (n > 0)
            relayed.insert(relayed.end(), buffer, buffer + n);
    }
    for (long n; WaitReadable(raw, 200) && (n = ReceiveSome(raw, buffer, sizeof buffer)) > 0;)
        relayed.insert(relayed.end(), buffer, buffer + n);
    CloseSocket(raw);
    ASSERT_EQ(decoder->WaitExit(30000), 0) << decoder->Errors();
    EXPECT_EQ(decoder->Errors(), "");

    std::vector<uint32_t> times = AudioTimes(relayed);
    ASSERT_EQ(times.size(), 2 * sourceTimes.size());
    EXPECT_EQ(times[0], 0u);
    for (size_t i = 1; i < times.size(); ++i) {
        ASSERT_GE(times[i], times[i - 1]) << "audio tag " << i;
        size_t k = i % sourceTimes.size();
        if (k == 0) {
            // The second encoder's first tag: right after the first one's last.
            EXPECT_GT(times[i], times[i - 1]);
            continue;
        }
        int64_t spacing = int64_t{times[i]} - times[i - 1];
        int64_t encoderSpacing = int64_t{sourceTimes[k]} - sourceTimes[k - 1];
        EXPECT_LE(std::abs(spacing - encoderSpacing), 1) << "audio tag " << i;
    }
    std::remove(file.c_str());
}

TEST_F(EndToEnd, AnEncoderWhoseClockGoesBackMidStreamKeepsTheViewersStampsRisingAndItsSoundComing)
{
    // A pusher that restarts its time line without reconnecting: a file made now, stamped 60 s ahead
    // for its first 5 s and as it is after, pushed on one connection.
    constexpr uint32_t kAheadMs = 60000, kBackAtMs = 5000;
    std::string file = ::testing::TempDir() + "relay_back_" + std::to_string(::getpid()) + ".flv";
    ChildProcess make(MakeFlvCommand(file, 14));
    ASSERT_EQ(make.WaitExit(120000), 0) << make.Errors();
    const Bytes source = ReadFile(file);
    std::remove(file.c_str());
    ASSERT_GT(source.size(), size_t{flv::kStreamHeadBytes});
    const std::vector<Bytes> tags = SplitTags(Bytes(source.begin() + flv::kStreamHeadBytes, source.end()));
    ASSERT_GT(tags.size(), 500u);
    ASSERT_EQ(flv::TagType(tags[0].data()), flv::kTagScript);  // onMetaData: with the FLV header, the head
    Bytes pushed(source.begin(), source.begin() + flv::kStreamHeadBytes);
    for (size_t i = 0; i < tags.size(); ++i) {
        Bytes tag = tags[i];
        uint32_t ms = flv::ReadTimestamp(tag.data());
        if (i > 0 && ms < kBackAtMs)
            flv::WriteTimestamp(tag.data(), ms + kAheadMs);
        pushed.insert(pushed.end(), tag.begin(), tag.end());
    }

    SOCKET viewer = ConnectLocal(viewerPort);
    ASSERT_NE(relay->WaitForLine("1 active connection(s)."), -1);
    SOCKET encoder = ConnectLocal(gatePort);
    ASSERT_TRUE(SendBytes(encoder, pushed));
    // The head and then every tag: the viewer was there before the encoder's first one.
    const size_t headBytes = flv::kStreamHeadBytes + tags[0].size();
    // Until all of it has come, or nothing more comes for 2 s.
    Bytes received;
    uint8_t buffer[65536];
    for (long n; received.size() < pushed.size() && WaitReadable(viewer, 2000) &&
                 (n = ReceiveSome(viewer, buffer, sizeof buffer)) > 0;)
        received.insert(received.end(), buffer, buffer + n);
    CloseSocket(encoder);
    CloseSocket(viewer);
    ASSERT_GE(received.size(), headBytes);
    EXPECT_EQ(Bytes(received.begin(), received.begin() + static_cast<long>(headBytes)),
              Bytes(source.begin(), source.begin() + static_cast<long>(headBytes)));
    const std::vector<Bytes> got = SplitTags(Bytes(received.begin() + static_cast<long>(headBytes), received.end()));
    ASSERT_EQ(got.size(), tags.size() - 1) << "tags received of those sent";

    // Each kind's stamps strictly rise, with no hole in the sound, and the last 8 s of the stream
    // take at least 7 s of the viewer's time.
    const uint32_t endMs = flv::ReadTimestamp(tags.back().data());
    int64_t lastOf[2] = {-1, -1};
    int64_t lastStretch[2] = {INT64_MAX, -1};
    int64_t widestSoundGap = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const Bytes& tag = got[i];
        const Bytes& sent = tags[i + 1];
        // Nothing but the time is changed.
        ASSERT_EQ(Bytes(tag.begin() + 8, tag.end()), Bytes(sent.begin() + 8, sent.end())) << "tag " << i;
        flv::TagKind kind = flv::ClassifyTag(tag.data(), static_cast<int32_t>(tag.size()));
        bool sound = kind == flv::TagKind::Audio;
        // Pictures only: the end-of-sequence tag shares the last picture's stamp.
        bool picture = (kind == flv::TagKind::VideoKey || kind == flv::TagKind::VideoOther) &&
                       tag[flv::kTagHeaderBytes + 1] == flv::kAvcNalu;
        if (!sound && !picture)
            continue;
        int64_t ms = flv::ReadTimestamp(tag.data());
        int64_t& last = lastOf[sound ? 1 : 0];
        if (last >= 0) {
            EXPECT_GT(ms, last) << (sound ? "audio" : "video") << " tag " << i;
            if (sound)
                widestSoundGap = std::max(widestSoundGap, ms - last);
        }
        last = ms;
        if (flv::ReadTimestamp(sent.data()) + 8000 >= endMs) {
            lastStretch[0] = std::min(lastStretch[0], ms);
            lastStretch[1] = std::max(lastStretch[1], ms);
        }
    }
    std::printf("widest gap between sound tags %lld ms; the last 8 s took %lld ms of the viewer's time\n",
                static_cast<long long>(widestSoundGap), static_cast<long long>(lastStretch[1] - lastStretch[0]));
    EXPECT_LE(widestSoundGap, 100);
    EXPECT_GE(lastStretch[1] - lastStretch[0], 7000);

    std::string copy = ::testing::TempDir() + "relay_back_viewer_" + std::to_string(::getpid()) + ".flv";
    ASSERT_TRUE(WriteFile(copy, received));
    ChildProcess decoder({"ffmpeg", "-nostdin", "-v", "error", "-i", copy, "-map", "0", "-f", "framecrc", "-"});
    ASSERT_EQ(decoder.WaitExit(120000), 0) << decoder.Errors();
    std::remove(copy.c_str());
    EXPECT_EQ(decoder.Errors(), "");
    FrameCount count = CountFrames(decoder.Output());
    EXPECT_GE(count.video, 14 * 25 - 1);
    EXPECT_GE(count.audio, 14 * 44100 / 1024 - 2);
}

}  // namespace
