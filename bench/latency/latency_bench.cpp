// Latency benchmark: how long a video frame takes to reach a viewer.
//
//   relay: a pre-encoded H.264 + AAC file is pushed by the ffmpeg program at its own pace (-re, -c copy)
//     through a tap in this program to the server's push port: fanrelay's gate (FLV over TCP), or
//     another server (RTMP, through run.sh's command line). One viewer reads the server's stream.
//     Every video frame of the file is found by its content (its last bytes) in the pushed bytes and
//     in the viewer's bytes: its latency is from the tap passing on the frame's last byte to that byte
//     reaching the viewer.
//   pull: the engine object in pull mode, H.264 640x480 at 25 frames a second, one viewer: from a frame's
//     hand-over (OnVideoFrame) to the last byte of its tag at the viewer; and the hand-over call's own
//     time (conversion, encoding, queueing).
//
// Usage: latency_bench relay fanrelay <seconds>
//        latency_bench relay other <seconds> <push url> <play path> <command...>
//        latency_bench pull <seconds>
// One line a run: the server, the frames measured, and the median, 99th percentile and longest
// latency in milliseconds.

#include "benchkit.h"
#include "flvformat.h"
#include "frames.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "network.h"
#include "relaypeers.h"
#include "streamparams.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSignatureBytes = 16;
// Frames this long after the viewer came are measured: a server may first send what it kept of the
// stream (a cached group of pictures) in a burst.
constexpr int64_t kWarmUpUs = 3000000;

// Bytes in the order they came, with when each piece came.
class Recorder {
public:
    void Add(const uint8_t* data, size_t n, int64_t us)
    {
        std::lock_guard<std::mutex> hold(lock_);
        bytes_.insert(bytes_.end(), data, data + n);
        marks_.emplace_back(bytes_.size(), us);
    }
    // Read once the writers have ended.
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    // When the byte at offset came.
    int64_t TimeOf(size_t offset) const
    {
        auto it = std::upper_bound(marks_.begin(), marks_.end(), offset,
                                   [](size_t at, const std::pair<size_t, int64_t>& mark) { return at < mark.first; });
        return it == marks_.end() ? -1 : it->second;
    }

private:
    std::mutex lock_;
    std::vector<uint8_t> bytes_;
    std::vector<std::pair<size_t, int64_t>> marks_;  // end offset of each piece, its time
};

// A viewer: sends its request, then records everything it reads until told to stop.
class Viewer {
public:
    Viewer(SOCKET s, const std::string& request) : socket_(s)
    {
        SendAll(s, request.data(), request.size());
        thread_ = std::thread([this] { Read(); });
    }
    ~Viewer() { Stop(); }
    void Stop()
    {
        if (thread_.joinable()) {
            ShutdownSocket(socket_);
            thread_.join();
            CloseSocket(socket_);
        }
    }
    const Recorder& Received() const { return received_; }

private:
    void Read()
    {
        std::vector<uint8_t> buffer(1 << 16);
        long got;
        while ((got = ReceiveSome(socket_, buffer.data(), buffer.size())) > 0)
            received_.Add(buffer.data(), static_cast<size_t>(got), MonotonicUs());
    }

    SOCKET socket_;
    Recorder received_;
    std::thread thread_;
};

// Stands between the encoder and the server: passes bytes on both ways at once, and records what the
// encoder sent as it passes it on.
class Tap {
public:
    explicit Tap(uint16_t serverPort) : serverPort_(serverPort)
    {
        listener_ = ListenTcp("127.0.0.1", 0, 1);
        port_ = BoundPort(listener_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Tap() { Stop(); }
    void Stop()
    {
        if (thread_.joinable()) {
            stop_ = true;
            ShutdownSocket(listener_);
            thread_.join();
            CloseSocket(listener_);
        }
    }
    uint16_t Port() const { return port_; }
    const Recorder& Pushed() const { return pushed_; }

private:
    void Run()
    {
        SOCKET encoder = ::accept(listener_, nullptr, nullptr);
        if (encoder < 0)
            return;
        SOCKET server = ConnectTcp(inet_addr("127.0.0.1"), serverPort_, 5000);
        SetNoDelay(encoder);
        SetNoDelay(server);
        std::vector<uint8_t> buffer(1 << 16);
        pollfd both[2] = {{encoder, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stop_ && server != INVALID_SOCKET) {
            if (::poll(both, 2, 100) <= 0)
                continue;
            bool ended = false;
            for (int i = 0; i < 2 && !ended; ++i) {
                if (!both[i].revents)
                    continue;
                long got = ReceiveSome(both[i].fd, buffer.data(), buffer.size());
                if (got <= 0) {
                    ended = true;
                    break;
                }
                SendAll(both[1 - i].fd, buffer.data(), static_cast<size_t>(got));
                if (i == 0)
                    pushed_.Add(buffer.data(), static_cast<size_t>(got), MonotonicUs());
            }
            if (ended)
                break;
        }
        CloseSocket(encoder);
        CloseSocket(server);
    }

    uint16_t serverPort_;
    SOCKET listener_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    Recorder pushed_;
    std::thread thread_;
};

struct Figures {
    size_t count = 0;
    double medianMs = 0, p99Ms = 0, maxMs = 0;
};

Figures Summarise(std::vector<double> ms)
{
    Figures f;
    f.count = ms.size();
    if (ms.empty())
        return f;
    std::sort(ms.begin(), ms.end());
    f.medianMs = ms[ms.size() / 2];
    f.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    f.maxMs = ms.back();
    return f;
}

// The last bytes of every video frame of an FLV file, in file order (sequence headers left out).
std::vector<std::vector<uint8_t>> FrameSignatures(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> signatures;
    size_t at = flv::kStreamHeadBytes;
    while (at + flv::kTagHeaderBytes <= file.size()) {
        const uint8_t* tag = &file[at];
        size_t body = flv::DataSize(tag);
        size_t end = at + flv::kTagHeaderBytes + body;
        if (end + flv::kPreviousTagSizeBytes > file.size())
            break;
        bool frame = flv::TagType(tag) == flv::kTagVideo && body > 2 && tag[flv::kTagHeaderBytes + 1] == flv::kAvcNalu;
        if (frame && body >= kSignatureBytes + 8)
            signatures.emplace_back(file.begin() + static_cast<long>(end - kSignatureBytes), file.begin() + static_cast<long>(end));
        at = end + flv::kPreviousTagSizeBytes;
    }
    return signatures;
}

// Where the signature ends in bytes at or after from; 0 when it is not there.
size_t EndOf(const std::vector<uint8_t>& bytes, size_t from, const std::vector<uint8_t>& signature)
{
    if (from >= bytes.size())
        return 0;
    const void* found = memmem(bytes.data() + from, bytes.size() - from, signature.data(), signature.size());
    return found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes.data()) + signature.size() : 0;
}

void Print(const std::string& server, const Figures& f, const std::string& more = "")
{
    std::printf("server=%s frames=%zu median_ms=%.2f p99_ms=%.2f max_ms=%.2f%s\n", server.c_str(), f.count,
                f.medianMs, f.p99Ms, f.maxMs, more.c_str());
    std::fflush(stdout);
}

int RelayLatency(const std::string& kind, int seconds, const std::vector<std::string>& args)
{
    // Long enough that no frame is pushed twice: frames are told apart by their content.
    std::string source = relaybench::SourceFile(1000, seconds + 20);
    std::vector<std::vector<uint8_t>> signatures = FrameSignatures(source);
    relaybench::Server server = relaybench::StartServer(kind, 1, args);
    if (!server.pid)
        return 1;
    Tap tap(server.pushPort);
    pid_t encoder = relaybench::SpawnQuiet({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", source, "-c", "copy",
                                            "-f", "flv", relaybench::PushUrl(server, tap.Port())},
                                           -1);
    usleep(2000000);
    int64_t viewerStart = MonotonicUs();
    Viewer viewer(relaybench::ConnectRetrying(server.playPort), server.request);
    usleep(static_cast<useconds_t>(kWarmUpUs + int64_t{seconds} * 1000000));
    kill(encoder, SIGTERM);
    waitpid(encoder, nullptr, 0);
    viewer.Stop();
    tap.Stop();
    relaybench::StopServer(server);

    // Frames come in order on both sides: each one is looked for after the one before.
    const std::vector<uint8_t>& pushed = tap.Pushed().Bytes();
    const std::vector<uint8_t>& viewed = viewer.Received().Bytes();
    std::vector<double> latencies;
    size_t pushedAt = 0, viewedAt = 0, missed = 0;
    for (const std::vector<uint8_t>& signature : signatures) {
        size_t pushedEnd = EndOf(pushed, pushedAt, signature);
        if (!pushedEnd)
            continue;  // never pushed, or split by the push protocol's own framing
        pushedAt = pushedEnd;
        int64_t sent = tap.Pushed().TimeOf(pushedEnd - 1);
        if (sent < viewerStart + kWarmUpUs)
            continue;
        size_t viewedEnd = EndOf(viewed, viewedAt, signature);
        if (!viewedEnd) {
            ++missed;
            continue;
        }
        viewedAt = viewedEnd;
        latencies.push_back(static_cast<double>(viewer.Received().TimeOf(viewedEnd - 1) - sent) / 1000.0);
    }
    Print(kind, Summarise(latencies), " missed=" + std::to_string(missed));
    return latencies.empty() ? 1 : 0;
}

int PullLatency(int seconds)
{
    const int width = 640, height = 480, rate = 25;
    static StreamParams params;
    static WAVEFORMATEX format;
    benchkit::FillPullRecord(params, format, {.width = width, .height = height, .frameRate = rate,
                                              .keyFrameInterval = 2 * rate, .videoBitRate = 1048576,
                                              .videoCodec = 1});
    // The engine object as the plug-in's entry makes it.
    auto engine = std::make_unique<CNetwork>(&params);
    params.engine = engine.get();
    if (!params.flvEngine) {
        std::fprintf(stderr, "the engine did not open\n");
        return 1;
    }
    auto viewer = std::make_unique<Viewer>(relaybench::ConnectRetrying(static_cast<uint16_t>(params.port)),
                                           "GET /stream.flv HTTP/1.0\r\n\r\n");
    while (LoadShared(params.clientCount) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Hand-overs at the frame rate, each frame drawn beforehand.
    std::vector<uint8_t> upright, frame;
    std::vector<int64_t> handedOver, returned;
    int count = (seconds + 2) * rate;
    int64_t next = MonotonicUs();
    for (int n = 0; n < count; ++n) {
        benchframes::Upright(upright, width, height, n);
        benchframes::BottomUp(upright, frame, width, height);
        next += 1000000 / rate;
        std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(0, next - MonotonicUs())));
        int64_t start = MonotonicUs();
        params.engine->OnVideoFrame(frame.data(), static_cast<int>(frame.size()));
        handedOver.push_back(start);
        returned.push_back(MonotonicUs());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    viewer->Stop();
    engine.reset();
    params.engine = nullptr;

    // The viewer's video frames (after its response head and stream head), by where each one ends.
    const std::vector<uint8_t>& bytes = viewer->Received().Bytes();
    const uint8_t endOfHead[] = {'\r', '\n', '\r', '\n'};
    size_t at = EndOf(bytes, 0, std::vector<uint8_t>(endOfHead, endOfHead + 4)) + flv::kStreamHeadBytes;
    std::vector<size_t> frameEnds;
    while (at + flv::kTagHeaderBytes <= bytes.size()) {
        const uint8_t* tag = &bytes[at];
        size_t end = at + flv::kTagHeaderBytes + flv::DataSize(tag) + flv::kPreviousTagSizeBytes;
        if (end > bytes.size())
            break;
        if (flv::TagType(tag) == flv::kTagVideo && flv::DataSize(tag) > 2 && tag[flv::kTagHeaderBytes + 1] == flv::kAvcNalu)
            frameEnds.push_back(end);
        at = end;
    }
    // Every hand-over since the viewer's first key frame gave it one frame: they pair up from the end.
    std::vector<double> latencies, calls;
    size_t pairs = std::min(frameEnds.size(), handedOver.size());
    size_t skip = static_cast<size_t>(2 * rate);  // the first two seconds warm the encoder up
    for (size_t i = 0; i < pairs; ++i) {
        size_t frame = frameEnds.size() - 1 - i, call = handedOver.size() - 1 - i;
        if (call < skip)
            break;
        latencies.push_back(static_cast<double>(viewer->Received().TimeOf(frameEnds[frame] - 1) - handedOver[call]) / 1000.0);
        calls.push_back(static_cast<double>(returned[call] - handedOver[call]) / 1000.0);
    }
    Figures call = Summarise(calls);
    char more[128];
    std::snprintf(more, sizeof more, " handover_median_ms=%.2f handover_p99_ms=%.2f viewer_frames=%zu handovers=%zu",
                  call.medianMs, call.p99Ms, frameEnds.size(), handedOver.size());
    Print("castcore-pull", Summarise(latencies), more);
    return latencies.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pull" && argc > 2)
        return PullLatency(std::max(1, std::atoi(argv[2])));
    if (mode == "relay" && argc > 3)
        return RelayLatency(argv[2], std::max(1, std::atoi(argv[3])), std::vector<std::string>(argv + 4, argv + argc));
    std::fprintf(stderr,
                 "usage: %s relay fanrelay <seconds>\n"
                 "       %s relay other <seconds> <push url> <play path> <command...>\n"
                 "       %s pull <seconds>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
