// Fan-out benchmark: one live H.264 + AAC stream, pushed by the ffmpeg program at its own pace, to N
// loopback viewers of a relay server: fanrelay itself, or another server for comparison (started by
// run.sh's command line). The viewers are read by this program through epoll. After a warm-up it
// measures for a fixed time:
//   - the server's CPU time (all its threads, from /proc/<pid>/stat) per delivered gigabyte;
//   - the share of viewers that kept up: every video frame of the window (within 3%), none of them
//     late by a second or more against the stream's own clock, the connection still open;
//   - the server's resident memory per viewer, beyond what it used before the viewers came (the
//     kernel's socket buffers are not part of it).
//
// Usage: fanrelay_bench fanrelay <viewers> <seconds> <kbps> [readers]
//        fanrelay_bench other <viewers> <seconds> <kbps> <readers> <push url> <play url> <command...>
// The source file is made by ffmpeg into $TMPDIR once per bit rate.

#include "flvformat.h"
#include "relaypeers.h"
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using relaybench::kFrameRate;

std::atomic<bool> measuring{false};
std::atomic<bool> finished{false};

// One viewer's reading of its stream: an HTTP response head (when the server sends one), the FLV
// header, then tags.
struct Viewer {
    SOCKET fd = INVALID_SOCKET;
    bool closed = false;
    uint64_t bytes = 0;        // while measuring
    uint64_t frames = 0;       // video frames while measuring
    int64_t minLagMs = INT64_MAX;
    int64_t maxLagMs = INT64_MIN;
    bool sawVideo = false;

    enum { Start, HttpHead, FileHead, TagHead, Skip } state = Start;
    uint8_t buf[16];
    size_t have = 0;
    size_t skip = 0;
    uint32_t endMatch = 0;  // how much of "\r\n\r\n" has been seen

    void Consume(const uint8_t* p, size_t n, int64_t nowMs)
    {
        bool counting = measuring;
        if (counting)
            bytes += n;
        while (n > 0) {
            if (state == Start) {
                state = *p == 'H' ? HttpHead : FileHead;
                continue;
            }
            if (state == HttpHead) {
                static const char end[] = "\r\n\r\n";
                endMatch = *p == end[endMatch] ? endMatch + 1 : (*p == '\r' ? 1 : 0);
                ++p;
                --n;
                if (endMatch == 4)
                    state = FileHead;
                continue;
            }
            if (state == Skip) {
                size_t step = std::min(skip, n);
                skip -= step;
                p += step;
                n -= step;
                if (skip == 0)
                    state = TagHead;
                continue;
            }
            size_t need = state == FileHead ? flv::kStreamHeadBytes : flv::kTagHeaderBytes;
            size_t step = std::min(need - have, n);
            std::memcpy(buf + have, p, step);
            have += step;
            p += step;
            n -= step;
            if (have < need)
                continue;
            have = 0;
            if (state == FileHead) {
                state = TagHead;
                continue;
            }
            if (flv::TagType(buf) == flv::kTagVideo)
                Frame(flv::ReadTimestamp(buf), nowMs, counting);
            state = Skip;
            skip = flv::DataSize(buf) + flv::kPreviousTagSizeBytes;
            if (skip == 0)
                state = TagHead;
        }
    }

    // The lag against the stream's clock: its spread over the window is how far the viewer fell
    // behind (or caught up) while measured.
    void Frame(uint32_t streamMs, int64_t nowMs, bool counting)
    {
        sawVideo = true;
        if (!counting)
            return;
        ++frames;
        int64_t lag = nowMs - static_cast<int64_t>(streamMs);
        minLagMs = std::min(minLagMs, lag);
        maxLagMs = std::max(maxLagMs, lag);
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
    std::vector<epoll_event> events(512);
    std::vector<uint8_t> buffer(256 * 1024);
    while (!finished) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        int64_t now = MonotonicMs();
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

// utime + stime of a process and all its threads, in seconds.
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
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A number from a process's /proc status: "VmRSS:" (kilobytes), "Threads:".
long StatusNumber(pid_t pid, const char* field)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    char line[256];
    long number = -1;
    size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, length) == 0)
            number = std::atol(line + length);
    }
    std::fclose(f);
    return number;
}

long ResidentKb(pid_t pid) { return StatusNumber(pid, "VmRSS:"); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s fanrelay <viewers> <seconds> <kbps> [readers]\n"
                     "       %s other <viewers> <seconds> <kbps> <readers> <push url> <play path> <command...>\n",
                     argv[0], argv[0]);
        return 2;
    }
    std::string serverKind = argv[1];
    int viewerCount = std::atoi(argv[2]);
    int seconds = std::atoi(argv[3]);
    int kbps = std::atoi(argv[4]);
    int readers = argc > 5 ? std::max(1, std::atoi(argv[5])) : 4;
    std::signal(SIGPIPE, SIG_IGN);

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = static_cast<rlim_t>(viewerCount) + 256;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::string source = relaybench::SourceFile(kbps, 20);

    relaybench::Server server = relaybench::StartServer(serverKind, viewerCount,
                                                        std::vector<std::string>(argv + std::min(argc, 6), argv + argc));
    if (!server.pid)
        return 1;
    pid_t serverPid = server.pid;
    const std::string& request = server.request;
    usleep(500000);
    long baseKb = ResidentKb(serverPid);

    // The encoder first, so that servers which refuse players of a stream not yet published serve
    // every viewer.
    pid_t encoder = relaybench::SpawnQuiet({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i",
                                            source, "-c", "copy", "-f", "flv",
                                            relaybench::PushUrl(server, server.pushPort)},
                                           -1);
    usleep(2000000);

    // A server that cannot take the viewers fast enough leaves some unconnected: they count as not
    // kept up, and the run goes on.
    std::vector<Viewer> viewers(static_cast<size_t>(viewerCount));
    int64_t connectEnd = MonotonicMs() + 90000;
    int unconnected = 0;
    for (Viewer& v : viewers) {
        v.fd = MonotonicMs() < connectEnd ? ConnectTcp(inet_addr("127.0.0.1"), server.playPort, 2000) : INVALID_SOCKET;
        if (v.fd == INVALID_SOCKET || !SendAll(v.fd, request.data(), request.size())) {
            if (v.fd != INVALID_SOCKET)
                close(v.fd);
            v.fd = INVALID_SOCKET;
            v.closed = true;
            ++unconnected;
            continue;
        }
        fcntl(v.fd, F_SETFL, fcntl(v.fd, F_GETFL) | O_NONBLOCK);
    }
    std::vector<std::thread> readerThreads;
    for (int r = 0; r < readers; ++r) {
        std::vector<Viewer*> share;
        for (size_t i = static_cast<size_t>(r); i < viewers.size(); i += static_cast<size_t>(readers)) {
            if (viewers[i].fd != INVALID_SOCKET)
                share.push_back(&viewers[i]);
        }
        readerThreads.emplace_back(Reader, share);
    }

    // Warm-up: every viewer has video (or 60 s passed), then a little more.
    int64_t warmupEnd = MonotonicMs() + 60000;
    while (MonotonicMs() < warmupEnd) {
        if (std::all_of(viewers.begin(), viewers.end(), [](const Viewer& v) { return v.sawVideo || v.closed; }))
            break;
        usleep(50000);
    }
    usleep(2000000);

    double cpuStart = ProcessCpuSeconds(serverPid);
    int64_t wallStart = MonotonicUs();
    measuring = true;
    usleep(static_cast<useconds_t>(seconds) * 1000000);
    measuring = false;
    double cpuEnd = ProcessCpuSeconds(serverPid);
    long endKb = ResidentKb(serverPid);
    long threads = StatusNumber(serverPid, "Threads:");
    double wall = static_cast<double>(MonotonicUs() - wallStart) / 1e6;
    usleep(300000);
    finished = true;
    for (std::thread& t : readerThreads)
        t.join();

    uint64_t delivered = 0;
    int keptUp = 0, closed = 0;
    double expected = wall * kFrameRate;
    for (const Viewer& v : viewers) {
        delivered += v.bytes;
        closed += v.closed;
        bool onTime = v.frames > 0 && v.maxLagMs - v.minLagMs < 1000;
        if (!v.closed && onTime && static_cast<double>(v.frames) >= expected * 0.97)
            ++keptUp;
    }

    kill(encoder, SIGTERM);
    waitpid(encoder, nullptr, 0);
    relaybench::StopServer(server);
    for (Viewer& v : viewers) {
        if (v.fd != INVALID_SOCKET)
            close(v.fd);
    }

    double cpu = cpuEnd - cpuStart;
    double gigabytes = static_cast<double>(delivered) / 1e9;
    double perViewerKb = viewerCount ? static_cast<double>(endKb - baseKb) / viewerCount : 0;
    // One line a run, for run.sh's table.
    std::printf("server=%s viewers=%d kbps=%d seconds=%.1f delivered_gb=%.3f mbit_per_viewer=%.3f cpu_s=%.2f "
                "cpu_s_per_gb=%.2f kept_up=%d closed=%d unconnected=%d kept_up_share=%.1f%% rss_kb_per_viewer=%.1f "
                "threads=%ld\n",
                serverKind.c_str(), viewerCount, kbps, wall, gigabytes,
                static_cast<double>(delivered) * 8 / 1e6 / wall / viewerCount, cpu,
                gigabytes > 0 ? cpu / gigabytes : 0, keptUp, closed - unconnected, unconnected,
                100.0 * keptUp / viewerCount, perViewerKb, threads);
    return 0;
}
