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

constexpr int kFrameRate = 25;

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

// Resident memory of a process in kilobytes.
long ResidentKb(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kb = std::atol(line + 6);
    }
    std::fclose(f);
    return kb;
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
    for (int i = 0; i < 1000; ++i) {
        SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 2000);
        if (s != INVALID_SOCKET)
            return s;
        usleep(10000);
    }
    return INVALID_SOCKET;
}

pid_t Spawn(const std::vector<std::string>& args, int stdinFd)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (stdinFd >= 0)
            dup2(stdinFd, 0);
        int devnull = open("/dev/null", O_RDWR);
        if (stdinFd < 0)
            dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int Run(const std::vector<std::string>& args)
{
    pid_t pid = Spawn(args, -1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An H.264 + AAC file of 20 s at about kbps in all, made once.
std::string SourceFile(int kbps)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp ? tmp : "/tmp") + "/fanrelay_bench_" + std::to_string(kbps) + ".flv";
    struct stat info{};
    if (stat(path.c_str(), &info) == 0 && info.st_size > 0)
        return path;
    int audio = kbps >= 500 ? 96 : 48;
    int video = kbps - audio - 8;  // the container's own bytes
    std::string rate = std::to_string(video) + "k";
    int rc = Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=640x360:rate=" + std::to_string(kFrameRate), "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100", "-t", "20", "-c:v", "libx264", "-preset", "veryfast",
                  "-b:v", rate, "-maxrate", rate, "-bufsize", std::to_string(video / 2) + "k", "-bf", "0", "-g",
                  std::to_string(kFrameRate * 2), "-c:a", "aac", "-b:a", std::to_string(audio) + "k", "-ac", "1",
                  path});
    if (rc != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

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
    std::string server = argv[1];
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
    std::string source = SourceFile(kbps);

    // The server: fanrelay with its gate and viewer ports, or the command given with @PUSH@ and
    // @PLAY@ standing for two free ports.
    uint16_t pushPort = FreePort();
    uint16_t playPort = FreePort();
    while (playPort == pushPort)
        playPort = FreePort();
    std::string pushUrl, request;
    int input[2] = {-1, -1};
    pid_t serverPid;
    if (server == "fanrelay") {
        if (pipe(input) != 0)
            return 1;
        serverPid = Spawn({FANRELAY_PATH, "-gate", std::to_string(pushPort), "-port", std::to_string(playPort),
                           "-maxconns", std::to_string(viewerCount + 10)},
                          input[0]);
        close(input[0]);
        pushUrl = "tcp://127.0.0.1:" + std::to_string(pushPort);
        request = "GET /live/bench.flv HTTP/1.0\r\n\r\n";
    } else {
        if (argc < 9) {
            std::fprintf(stderr, "other: push url, play path and command needed\n");
            return 2;
        }
        auto ports = [&](std::string text) {
            for (auto [key, port] : {std::pair<const char*, uint16_t>{"@PUSH@", pushPort}, {"@PLAY@", playPort}}) {
                for (size_t at; (at = text.find(key)) != std::string::npos;)
                    text.replace(at, std::strlen(key), std::to_string(port));
            }
            return text;
        };
        pushUrl = ports(argv[6]);
        // HTTP/1.0, so that the answer is the bare stream, not chunked.
        request = "GET " + std::string(argv[7]) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<std::string> command;
        for (int i = 8; i < argc; ++i)
            command.push_back(ports(argv[i]));
        serverPid = Spawn(command, -1);
    }
    // The server is up once its viewer port answers.
    SOCKET probe = ConnectRetrying(playPort);
    if (probe == INVALID_SOCKET) {
        std::fprintf(stderr, "the server did not open its port\n");
        kill(serverPid, SIGKILL);
        return 1;
    }
    CloseSocket(probe);
    usleep(500000);
    long baseKb = ResidentKb(serverPid);

    // The encoder first, so that servers which refuse players of a stream not yet published serve
    // every viewer.
    pid_t encoder = Spawn({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", source, "-c",
                           "copy", "-f", "flv", pushUrl},
                          -1);
    usleep(2000000);

    // A server that cannot take the viewers fast enough leaves some unconnected: they count as not
    // kept up, and the run goes on.
    std::vector<Viewer> viewers(static_cast<size_t>(viewerCount));
    int64_t connectEnd = MonotonicMs() + 90000;
    int unconnected = 0;
    for (Viewer& v : viewers) {
        v.fd = MonotonicMs() < connectEnd ? ConnectTcp(inet_addr("127.0.0.1"), playPort, 2000) : INVALID_SOCKET;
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
    if (input[1] >= 0) {
        (void)!write(input[1], "q\n", 2);
        close(input[1]);
    } else {
        kill(serverPid, SIGTERM);
    }
    int64_t stopDeadline = MonotonicMs() + 20000;
    int status = 0;
    while (waitpid(serverPid, &status, WNOHANG) == 0) {
        if (MonotonicMs() > stopDeadline) {
            kill(serverPid, SIGKILL);
            waitpid(serverPid, &status, 0);
            break;
        }
        usleep(50000);
    }
    for (Viewer& v : viewers) {
        if (v.fd != INVALID_SOCKET)
            close(v.fd);
    }

    double cpu = cpuEnd - cpuStart;
    double gigabytes = static_cast<double>(delivered) / 1e9;
    double perViewerKb = viewerCount ? static_cast<double>(endKb - baseKb) / viewerCount : 0;
    // One line a run, for run.sh's table.
    std::printf("server=%s viewers=%d kbps=%d seconds=%.1f delivered_gb=%.3f mbit_per_viewer=%.3f cpu_s=%.2f "
                "cpu_s_per_gb=%.2f kept_up=%d closed=%d unconnected=%d kept_up_share=%.1f%% rss_kb_per_viewer=%.1f\n",
                server.c_str(), viewerCount, kbps, wall, gigabytes,
                static_cast<double>(delivered) * 8 / 1e6 / wall / viewerCount, cpu,
                gigabytes > 0 ? cpu / gigabytes : 0, keptUp, closed - unconnected, unconnected,
                100.0 * keptUp / viewerCount, perViewerKb);
    return 0;
}
