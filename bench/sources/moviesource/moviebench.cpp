// The media file source against `ffmpeg -re` doing the same work: one H.264 + AAC media file played at
// its own pace, decoded, re-encoded as H.264 + AAC with the engine's settings and written as FLV for
// one viewer, for the same stretch of wall time. The figure is the CPU time (user + system, every
// thread) that the stretch cost each side.
//
// Ours: castcore.so in pull mode and moviesource.so loaded in this process as the program does, one
// viewer on loopback in a child process reading and dropping the stream. Theirs: ffmpeg -re reading the same file,
// encoding with the same x264 preset, tune, GOP and bit rates, and serving FLV over loopback TCP to a
// reader that drops it. The source keeps the file's own picture size (the stream has the size the file
// has), so a 640 x 480 file is made from the 1280 x 720 picture for the main case; the 1280 x 720
// file as it stands is measured too, with ffmpeg's scaling to 640 x 480 beside it for reference.
// Pictures travel from the source to the engine as BGR24, so ours converts each one from the
// decoder's YUV to BGR and back; ffmpeg made to do the same two conversions is shown for reference.
//
//   moviesource_bench [seconds] [rounds]      (default 60 s, one round)
#include "benchkit.h"
#include "platform/dynlib.h"
#include "platform/errortext.h"
#include "platform/socket.h"
#include "plugin.h"
#include "streamparams.h"
#include "videoencoder.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// The two conversions our pictures go through between source and engine.
const char* const kThroughBgr = "format=bgr24,format=yuv420p";
const int kRate = 30, kKeyInterval = 64, kVideoBitRate = 1048576, kAudioBitRate = 131072;

double CpuSeconds(const rusage& u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcessCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

int Run(const std::string& command)
{
    return std::system(command.c_str());
}

struct Result {
    double cpu = 0;
    double wall = 0;
    uint64_t bytes = 0;
};

// castcore.so + moviesource.so with one viewer, for the given seconds after the source opened.
Result Ours(const std::string& file, int seconds)
{
    Result r;
    ModuleHandle engine = LoadModule("castcore.so");
    ModuleHandle source = LoadModule("moviesource.so");
    if (!engine || !source) {
        std::fprintf(stderr, "cannot load the plug-ins: %s\n", LastModuleError().c_str());
        return r;
    }
    auto openEngine = reinterpret_cast<PluginOpenProc>(ModuleEntry(engine, kOpenEntry));
    auto closeEngine = reinterpret_cast<PluginCloseProc>(ModuleEntry(engine, kCloseEntry));
    auto openSource = reinterpret_cast<PluginOpenProc>(ModuleEntry(source, kOpenEntry));
    auto closeSource = reinterpret_cast<PluginCloseProc>(ModuleEntry(source, kCloseEntry));

    static StreamParams params;
    static WAVEFORMATEX format;
    benchkit::FillPullRecord(params, format, {.width = 640, .height = 480, .frameRate = kRate,
                                              .keyFrameInterval = kKeyInterval, .videoBitRate = kVideoBitRate,
                                              .audioBitRate = kAudioBitRate, .audioCodec = 1, .haveAudio = true});
    openEngine(&params);
    if (LoadShared(params.status) != 1) {
        std::fprintf(stderr, "the engine does not listen\n");
        return r;
    }

    // The viewer reads in a process of its own, as ffmpeg's output is read by this one: only the
    // sending side is ours to count. It reports the bytes it read through a pipe.
    int counted[2];
    if (pipe(counted) != 0)
        return r;
    const uint16_t port = uint16_t(params.port);
    pid_t viewer = fork();
    if (viewer == 0) {
        close(counted[0]);
        uint64_t total = 0;
        SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 10000);
        const char request[] = "GET /stream.flv HTTP/1.1\r\n\r\n";
        if (s != INVALID_SOCKET && send(s, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
            static char block[65536];
            ssize_t n;
            while ((n = recv(s, block, sizeof block, 0)) > 0)
                total += uint64_t(n);
        }
        ssize_t written = write(counted[1], &total, sizeof total);
        _exit(written == ssize_t(sizeof total) ? 0 : 1);
    }
    close(counted[1]);

    CopyText(params.videoSourceName, Utf8ToUtf16(file).c_str());
    double cpu0 = ProcessCpu();
    auto wall0 = std::chrono::steady_clock::now();
    openSource(&params);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    StoreShared(params.status, kStatusStopping);
    closeSource(&params);
    r.cpu = ProcessCpu() - cpu0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    // Closing the engine ends the viewer's stream.
    closeEngine(&params);
    uint64_t received = 0;
    if (read(counted[0], &received, sizeof received) == ssize_t(sizeof received))
        r.bytes = received;
    close(counted[0]);
    if (viewer > 0)
        waitpid(viewer, nullptr, 0);
    FreeModule(source);
    FreeModule(engine);
    return r;
}

// ffmpeg -re doing the same work, serving its FLV over loopback TCP to one reader as the engine
// serves its viewer (a pipe would spare it the sockets' kernel work); the CPU time of the ffmpeg
// process alone.
Result Theirs(const std::string& file, int seconds, const std::string& videoFilter)
{
    Result r;
    const uint16_t port = benchkit::FreePort();
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", file,
                                     "-t", std::to_string(seconds)};
    if (!videoFilter.empty())
        args.insert(args.end(), {"-vf", videoFilter});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", kX264Preset, "-tune", "zerolatency", "-bf", "0",
                             "-threads", "1", "-g", std::to_string(kKeyInterval), "-b:v",
                             std::to_string(kVideoBitRate), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                             std::to_string(kAudioBitRate), "-f", "flv",
                             "tcp://127.0.0.1:" + std::to_string(port) + "?listen=1"});
    auto wall0 = std::chrono::steady_clock::now();
    pid_t child = benchkit::Spawn(args, -1, -1, -1, {});
    // ffmpeg listens once its input is open: knock until it answers.
    SOCKET s = INVALID_SOCKET;
    for (int attempt = 0; attempt < 200 && s == INVALID_SOCKET; ++attempt) {
        s = ConnectTcp(inet_addr("127.0.0.1"), port, 1000);
        if (s == INVALID_SOCKET)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (s != INVALID_SOCKET) {
        std::vector<char> block(65536);
        ssize_t n;
        while ((n = recv(s, block.data(), block.size(), 0)) > 0)
            r.bytes += uint64_t(n);
        CloseSocket(s);
    } else if (child > 0) {
        kill(child, SIGKILL);  // it would wait for its reader for ever
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    r.cpu = CpuSeconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "ffmpeg failed\n");
    return r;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void Print(const char* who, const Result& r, int seconds)
{
    std::printf("  %-34s %8.2f s CPU  %6.1f %% of a core  %6.1f s wall  %8.2f MB sent\n", who, r.cpu,
                100.0 * r.cpu / seconds, r.wall, double(r.bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0)
        seconds = 60;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    if (rounds <= 0)
        rounds = 1;
    char pattern[] = "/tmp/castdeck-moviebench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    std::string dir = pattern;
    std::string big = dir + "/movie1280x720.mp4", small = dir + "/movie640x480.mp4";
    // A moving picture (testsrc2) and a tone, a little longer than the stretch measured.
    std::string length = std::to_string(seconds + 10);
    std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=" + std::to_string(kRate) +
                       ":duration=" + length + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                       length + " -ac 2 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k ";
    std::printf("making the media files (%s s each)...\n", length.c_str());
    std::fflush(stdout);
    if (Run(make + big) != 0 || Run("ffmpeg -nostdin -v error -y -i " + big + " -vf scale=640:480 -c:v libx264 "
                                    "-preset veryfast -g 60 -c:a copy " + small) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the media files\n");
        return 1;
    }

    std::printf("\n%d s of streaming; H.264 (x264 %s, zerolatency, GOP %d, %d bit/s) + AAC (%d bit/s), FLV to one "
                "reader; %d round(s), ours and ffmpeg's in turn\n\n", seconds, kX264Preset, kKeyInterval,
                kVideoBitRate, kAudioBitRate, rounds);
    // Rounds alternate the sides, so that a stretch of a busy machine does not fall on one side only;
    // the ratio of the medians is the figure.
    auto compare = [&](const char* title, const std::string& file) {
        std::printf("%s:\n", title);
        std::vector<double> ours, theirs, throughBgr;
        for (int round = 0; round < rounds; ++round) {
            Result a = Ours(file, seconds);
            Print("moviesource + castcore", a, seconds);
            Result b = Theirs(file, seconds, "");
            Print("ffmpeg -re", b, seconds);
            Result c = Theirs(file, seconds, kThroughBgr);
            Print("ffmpeg -re, through BGR24", c, seconds);
            ours.push_back(a.cpu);
            theirs.push_back(b.cpu);
            throughBgr.push_back(c.cpu);
        }
        double m = Median(ours), t = Median(theirs), tb = Median(throughBgr);
        std::printf("  medians: ours %.2f s, ffmpeg %.2f s, ffmpeg through BGR24 %.2f s\n", m, t, tb);
        std::printf("  ratio ours / ffmpeg: %.2f   (ours / ffmpeg through BGR24: %.2f)\n\n", t > 0 ? m / t : 0.0,
                    tb > 0 ? m / tb : 0.0);
    };
    compare("640 x 480 file (the 1280 x 720 picture scaled when made)", small);
    compare("1280 x 720 file as it stands (the source streams it at its own size)", big);
    Result scaled = Theirs(big, seconds, "scale=640:480");
    std::printf("for reference, the 1280 x 720 file scaled by ffmpeg:\n");
    Print("ffmpeg -re, scaled to 640 x 480", scaled, seconds);

    std::filesystem::remove_all(dir);
    return 0;
}
