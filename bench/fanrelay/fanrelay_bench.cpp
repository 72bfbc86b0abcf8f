// Fan-out benchmark of fanrelay: starts the relay, pushes a synthetic live FLV stream of about
// 1 Mbit/s (25 video frames and ~43 audio frames a second, a key frame each second) to its gate
// port, opens N viewers that read as fast as they can through epoll, and after a warm-up measures
// for a fixed time: the relay's CPU time (from /proc/<pid>/stat) per delivered gigabyte, and for
// every viewer whether it kept up (every video frame, none late by a second or more) and its lag.
//
// Usage: fanrelay_bench [viewers=100] [seconds=20] [kbps=1000] [readers=1]

#include "platform/clock.h"
#include "platform/socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kVideoRate = 25;
constexpr int kAudioBody = 200;               // bytes of one AAC tag body
constexpr double kAudioRate = 44100.0 / 1024;  // AAC frames a second
constexpr int kMarkerBytes = 5 + 8 + 4;       // AVC packet header, send time (us), frame number

std::atomic<bool> measuring{false};
std::atomic<bool> finished{false};

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> Tag(uint8_t type, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> tag;
    tag.push_back(type);
    Put(tag, body.size(), 3);
    Put(tag, 0, 3);
    Put(tag, 0, 4);
    tag.insert(tag.end(), body.begin(), body.end());
    Put(tag, 11 + body.size(), 4);
    return tag;
}

std::vector<uint8_t> StreamHead()
{
    std::vector<uint8_t> head = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    std::vector<uint8_t> meta = {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a',
                                 't',  'a',  0x08, 0,   0,   0,   0,   0,   0,   9};
    std::vector<uint8_t> script = Tag(0x12, meta);
    head.insert(head.end(), script.begin(), script.end());
    std::vector<uint8_t> aac = Tag(8, {0xAF, 0x00, 0x12, 0x10});
    std::vector<uint8_t> avc = Tag(9, {0x17, 0x00, 0, 0, 0, 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x00, 0x01, 0x00, 0x00});
    head.insert(head.end(), aac.begin(), aac.end());
    head.insert(head.end(), avc.begin(), avc.end());
    return head;
}

// Paces the stream in real time until finished.
void Encoder(SOCKET gate, int kbps, std::atomic<uint64_t>* frames)
{
    std::vector<uint8_t> head = StreamHead();
    SendAll(gate, head.data(), head.size());
    double audioBytesPerSecond = kAudioRate * (11 + kAudioBody + 4);
    double videoBytesPerFrame = (kbps * 1000.0 / 8 - audioBytesPerSecond) / kVideoRate;
    // A key frame is four times an inter frame; the average stays at the asked rate.
    int interBody = std::max(kMarkerBytes, static_cast<int>(videoBytesPerFrame * 24 / 28) - 15);
    int keyBody = interBody * 4;
    std::vector<uint8_t> audio = Tag(8, std::vector<uint8_t>(kAudioBody, 0x21));
    audio[12] = 0x01;
    audio[11] = 0xAF;

    int64_t start = MonotonicUs();
    uint64_t videoCount = 0, audioCount = 0;
    while (!finished) {
        int64_t videoDue = start + static_cast<int64_t>(videoCount * 1000000 / kVideoRate);
        int64_t audioDue = start + static_cast<int64_t>(audioCount * 1000000 / kAudioRate);
        int64_t due = std::min(videoDue, audioDue);
        int64_t now = MonotonicUs();
        if (due > now) {
            usleep(static_cast<useconds_t>(due - now));
            continue;
        }
        if (videoDue <= audioDue) {
            bool key = videoCount % kVideoRate == 0;
            std::vector<uint8_t> body = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0, 0, 0};
            Put(body, static_cast<uint64_t>(MonotonicUs()), 8);
            Put(body, videoCount, 4);
            body.resize(static_cast<size_t>(key ? keyBody : interBody), 0x55);
            std::vector<uint8_t> tag = Tag(9, body);
            if (!SendAll(gate, tag.data(), tag.size()))
                break;
            ++videoCount;
            *frames = videoCount;
        } else {
            if (!SendAll(gate, audio.data(), audio.size()))
                break;
            ++audioCount;
        }
    }
}

// One viewer's reading of its FLV stream: header, then tags; video frames carry the marker.
struct Viewer {
    SOCKET fd = INVALID_SOCKET;
    bool closed = false;
    uint64_t bytes = 0;          // while measuring
    uint64_t frames = 0;         // video frames while measuring
    int64_t firstFrame = -1;     // first frame number seen while measuring
    int64_t lastFrame = -1;
    uint64_t gaps = 0;
    int64_t maxLagUs = 0;
    double lagSumUs = 0;

    // The parser: collect `need` bytes into buf, or skip `skip` bytes.
    enum { Header, TagHead, Marker, Skip } state = Header;
    uint8_t buf[32];
    size_t have = 0;
    size_t skip = 0;
    uint32_t dataSize = 0;

    void Consume(const uint8_t* p, size_t n, int64_t nowUs)
    {
        bool counting = measuring;
        if (counting)
            bytes += n;
        while (n > 0) {
            if (state == Skip) {
                size_t step = std::min(skip, n);
                skip -= step;
                p += step;
                n -= step;
                if (skip == 0) {
                    state = TagHead;
                    have = 0;
                }
                continue;
            }
            size_t need = state == Header ? 13 : state == TagHead ? 11 : kMarkerBytes;
            size_t step = std::min(need - have, n);
            std::memcpy(buf + have, p, step);
            have += step;
            p += step;
            n -= step;
            if (have < need)
                continue;
            have = 0;
            if (state == Header) {
                state = TagHead;
            } else if (state == TagHead) {
                dataSize = (uint32_t{buf[1]} << 16) | (uint32_t{buf[2]} << 8) | buf[3];
                if (buf[0] == 9 && dataSize >= kMarkerBytes) {
                    state = Marker;
                } else {
                    state = Skip;
                    skip = dataSize + 4;
                }
            } else {
                if (buf[1] == 0x01)
                    Frame(nowUs, counting);
                state = Skip;
                skip = dataSize - kMarkerBytes + 4;
            }
        }
    }

    void Frame(int64_t nowUs, bool counting)
    {
        uint64_t sent = 0;
        for (int i = 0; i < 8; ++i)
            sent = (sent << 8) | buf[5 + i];
        int64_t number = (int64_t{buf[13]} << 24) | (int64_t{buf[14]} << 16) | (int64_t{buf[15]} << 8) | buf[16];
        if (lastFrame >= 0 && number != lastFrame + 1 && counting)
            ++gaps;
        lastFrame = number;
        if (!counting)
            return;
        if (firstFrame < 0)
            firstFrame = number;
        ++frames;
        int64_t lag = nowUs - static_cast<int64_t>(sent);
        maxLagUs = std::max(maxLagUs, lag);
        lagSumUs += static_cast<double>(lag);
    }
};

void Reader(std::vector<Viewer*> viewers)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (Viewer* v : viewers) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = v;
        epoll_ctl(ep, EPOLL_CTL_ADD, v->fd, &ev);
    }
    std::vector<epoll_event> events(256);
    std::vector<uint8_t> buffer(256 * 1024);
    while (!finished) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        int64_t now = MonotonicUs();
        for (int i = 0; i < n; ++i) {
            auto* v = static_cast<Viewer*>(events[i].data.ptr);
            long got = ReceiveSome(v->fd, buffer.data(), buffer.size());
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN)
                    continue;
                v->closed = true;
                epoll_ctl(ep, EPOLL_CTL_DEL, v->fd, nullptr);
                continue;
            }
            v->Consume(buffer.data(), static_cast<size_t>(got), now);
        }
    }
    close(ep);
}

// utime + stime of a process, in seconds.
double ProcessCpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    char text[2048] = "";
    size_t len = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[len] = '\0';
    const char* p = std::strrchr(text, ')');  // the command name may hold blanks
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint16_t FreePort()
{
    SOCKET s = ListenTcp(nullptr, 0, 1);
    uint16_t port = BoundPort(s);
    close(s);
    return port;
}

SOCKET ConnectRetrying(uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 2000);
        if (s != INVALID_SOCKET)
            return s;
        usleep(10000);
    }
    return INVALID_SOCKET;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace

int main(int argc, char** argv)
{
    int viewerCount = argc > 1 ? std::atoi(argv[1]) : 100;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    int kbps = argc > 3 ? std::atoi(argv[3]) : 1000;
    int readers = argc > 4 ? std::atoi(argv[4]) : 1;
    std::signal(SIGPIPE, SIG_IGN);

    // Every viewer is a descriptor here and one in the relay, which inherits the limit.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = static_cast<rlim_t>(viewerCount) * 2 + 256;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    uint16_t gatePort = FreePort();
    uint16_t viewerPort = FreePort();
    int input[2];
    if (pipe(input) != 0)
        return 1;
    pid_t relay = fork();
    if (relay == 0) {
        dup2(input[0], 0);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        close(input[1]);
        std::string gate = std::to_string(gatePort), port = std::to_string(viewerPort),
                    max = std::to_string(viewerCount + 10);
        execl(FANRELAY_PATH, FANRELAY_PATH, "-gate", gate.c_str(), "-port", port.c_str(), "-maxconns", max.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);

    std::vector<Viewer> viewers(static_cast<size_t>(viewerCount));
    for (Viewer& v : viewers) {
        v.fd = ConnectRetrying(viewerPort);
        if (v.fd == INVALID_SOCKET) {
            std::fprintf(stderr, "cannot connect viewer: %s\n", std::strerror(errno));
            kill(relay, SIGKILL);
            return 1;
        }
        fcntl(v.fd, F_SETFL, fcntl(v.fd, F_GETFL) | O_NONBLOCK);
    }
    std::vector<std::thread> readerThreads;
    for (int r = 0; r < readers; ++r) {
        std::vector<Viewer*> share;
        for (size_t i = static_cast<size_t>(r); i < viewers.size(); i += static_cast<size_t>(readers))
            share.push_back(&viewers[i]);
        readerThreads.emplace_back(Reader, share);
    }

    SOCKET gate = ConnectRetrying(gatePort);
    std::atomic<uint64_t> pushed{0};
    std::thread encoder(Encoder, gate, kbps, &pushed);

    // Warm-up: every viewer admitted and past its first key frame.
    int64_t warmupEnd = MonotonicMs() + 30000;
    while (MonotonicMs() < warmupEnd) {
        bool all = std::all_of(viewers.begin(), viewers.end(), [](const Viewer& v) { return v.lastFrame >= 0; });
        if (all)
            break;
        usleep(50000);
    }
    usleep(1000000);

    double cpuStart = ProcessCpuSeconds(relay);
    uint64_t pushedStart = pushed;
    int64_t wallStart = MonotonicUs();
    measuring = true;
    usleep(static_cast<useconds_t>(seconds) * 1000000);
    measuring = false;
    double cpuEnd = ProcessCpuSeconds(relay);
    uint64_t pushedEnd = pushed;
    double wall = static_cast<double>(MonotonicUs() - wallStart) / 1e6;
    // Let the last frames of the window arrive before they are counted.
    usleep(500000);

    finished = true;
    encoder.join();
    for (std::thread& t : readerThreads)
        t.join();

    uint64_t delivered = 0;
    int keptUp = 0, dropped = 0;
    std::vector<double> maxLagsMs, meanLagsMs;
    uint64_t expected = pushedEnd - pushedStart;
    for (const Viewer& v : viewers) {
        delivered += v.bytes;
        double maxLag = static_cast<double>(v.maxLagUs) / 1000;
        maxLagsMs.push_back(maxLag);
        meanLagsMs.push_back(v.frames ? v.lagSumUs / static_cast<double>(v.frames) / 1000 : 0);
        if (v.closed)
            ++dropped;
        // Every frame of the window, in order, none of them a second late.
        if (!v.closed && v.gaps == 0 && v.frames + 2 >= expected && maxLag < 1000)
            ++keptUp;
    }

    write(input[1], "q\n", 2);
    close(input[1]);
    int status = 0;
    waitpid(relay, &status, 0);
    for (Viewer& v : viewers)
        close(v.fd);
    CloseSocket(gate);

    double cpu = cpuEnd - cpuStart;
    double gigabytes = static_cast<double>(delivered) / 1e9;
    std::printf("viewers %d, stream %d kbit/s, measured %.1f s\n", viewerCount, kbps, wall);
    std::printf("delivered %.3f GB (%.1f MB/s, %.1f Mbit/s per viewer), %llu video frames pushed\n", gigabytes,
                static_cast<double>(delivered) / 1e6 / wall,
                static_cast<double>(delivered) * 8 / 1e6 / wall / viewerCount,
                static_cast<unsigned long long>(expected));
    std::printf("relay CPU %.2f s (%.1f%% of one core): %.2f CPU s per delivered GB\n", cpu, 100 * cpu / wall,
                gigabytes > 0 ? cpu / gigabytes : 0);
    std::printf("kept up: %d of %d viewers (dropped %d)\n", keptUp, viewerCount, dropped);
    std::printf("lag per viewer, mean: median %.1f ms, p99 %.1f ms; max: median %.1f ms, p99 %.1f ms, worst %.1f ms\n",
                Percentile(meanLagsMs, 0.5), Percentile(meanLagsMs, 0.99), Percentile(maxLagsMs, 0.5),
                Percentile(maxLagsMs, 0.99), Percentile(maxLagsMs, 1.0));
    std::printf("relay exit code %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
