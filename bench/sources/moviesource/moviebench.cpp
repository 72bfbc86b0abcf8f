// The media file source against `ffmpeg -re` doing the same work: one H.264 + AAC media file played at
// its own pace, decoded, re-encoded as H.264 + AAC with the engine's settings and written as FLV for
// one viewer, for the same stretch of wall time. The figure is the CPU time (user + system, every
// thread) that the stretch cost each side.
//
// Ours: castcore.so in pull mode and moviesource.so loaded in this process as the program does, one
// viewer on loopback reading and dropping the stream. Theirs: ffmpeg -re reading the same file,
// encoding with the same x264 preset, tune, GOP and bit rates, and writing FLV into a pipe that is
// read and dropped. The source keeps the file's own picture size (the stream has the size the file
// has), so a 640 x 480 file is made from the 1280 x 720 picture for the main case; the 1280 x 720
// file as it stands is measured too, with ffmpeg's scaling to 640 x 480 beside it for reference.
//
//   moviesource_bench [seconds]      (default 60)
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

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

    SOCKET viewer = ConnectTcp(inet_addr("127.0.0.1"), uint16_t(params.port), 10000);
    const char request[] = "GET /stream.flv HTTP/1.1\r\n\r\n";
    send(viewer, request, sizeof request - 1, MSG_NOSIGNAL);
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<char> block(65536);
        ssize_t n;
        while ((n = recv(viewer, block.data(), block.size(), 0)) > 0)
            received += uint64_t(n);
    });

    CopyText(params.videoSourceName, Utf8ToUtf16(file).c_str());
    double cpu0 = ProcessCpu();
    auto wall0 = std::chrono::steady_clock::now();
    openSource(&params);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    StoreShared(params.status, kStatusStopping);
    closeSource(&params);
    r.cpu = ProcessCpu() - cpu0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    r.bytes = received;

    closeEngine(&params);
    ::shutdown(viewer, SHUT_RDWR);
    reader.join();
    CloseSocket(viewer);
    FreeModule(source);
    FreeModule(engine);
    return r;
}

// ffmpeg -re doing the same work; the CPU time of the ffmpeg process alone.
Result Theirs(const std::string& file, int seconds, const std::string& videoFilter)
{
    Result r;
    int out[2];
    if (pipe(out) != 0)
        return r;
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", file,
                                     "-t", std::to_string(seconds)};
    if (!videoFilter.empty())
        args.insert(args.end(), {"-vf", videoFilter});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", kX264Preset, "-tune", "zerolatency", "-bf", "0",
                             "-threads", "1", "-g", std::to_string(kKeyInterval), "-b:v",
                             std::to_string(kVideoBitRate), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                             std::to_string(kAudioBitRate), "-f", "flv", "pipe:1"});
    auto wall0 = std::chrono::steady_clock::now();
    pid_t child = benchkit::Spawn(args, -1, -1, out[1], {out[0], out[1]});
    close(out[1]);
    std::vector<char> block(65536);
    ssize_t n;
    while ((n = read(out[0], block.data(), block.size())) > 0)
        r.bytes += uint64_t(n);
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    r.cpu = CpuSeconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "ffmpeg failed\n");
    return r;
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
                "reader\n\n", seconds, kX264Preset, kKeyInterval, kVideoBitRate, kAudioBitRate);
    std::printf("640 x 480 file (the 1280 x 720 picture scaled when made):\n");
    Result ours = Ours(small, seconds);
    Print("moviesource + castcore", ours, seconds);
    Result theirs = Theirs(small, seconds, "");
    Print("ffmpeg -re", theirs, seconds);
    std::printf("  ratio ours / ffmpeg: %.2f\n\n", theirs.cpu > 0 ? ours.cpu / theirs.cpu : 0.0);

    std::printf("1280 x 720 file as it stands (the source streams it at its own size):\n");
    Result oursBig = Ours(big, seconds);
    Print("moviesource + castcore", oursBig, seconds);
    Result theirsBig = Theirs(big, seconds, "");
    Print("ffmpeg -re", theirsBig, seconds);
    Result theirsScaled = Theirs(big, seconds, "scale=640:480");
    Print("ffmpeg -re, scaled to 640 x 480", theirsScaled, seconds);
    std::printf("  ratio ours / ffmpeg at the same size: %.2f\n", theirsBig.cpu > 0 ? oursBig.cpu / theirsBig.cpu : 0.0);

    std::filesystem::remove_all(dir);
    return 0;
}
