// The media file source against `ffmpeg -re` doing the same work: one H.264 + AAC media file played at
// its own pace, decoded, re-encoded as H.264 + AAC with the engine's settings and written as FLV for
// one viewer. The figure is the CPU time (user + system, every thread) that a minute of streaming
// costs each side in steady state: each side streams for the given seconds and for a third of them,
// and the difference is divided by the seconds between, so that neither side's start-up counts
// (ffmpeg's process start and probing, the source's graph and decoders). The rounds take the sides in
// turn; each figure is the median of an odd number of rounds (at least three) with their spread.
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
//   moviesource_bench [seconds] [rounds]      (default 60 s, 3 rounds; an even count is raised by one)
#include "avlibs.h"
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

using benchkit::CpuSeconds;
using benchkit::ProcessCpu;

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

void Print(const char* who, const Result& r, int seconds)
{
    // A side that cannot keep its pace (ffmpeg -re falls behind, the source drops pictures) no longer
    // does the other's work: the machine was too busy for this round to count.
    std::printf("  %-34s %3d s: %8.2f s CPU  %6.1f s wall  %8.2f MB sent%s\n", who, seconds, r.cpu, r.wall,
                double(r.bytes) / 1e6, r.wall > seconds * 1.2 + 1 ? "   (behind its pace: too busy)" : "");
}

// The steady cost of a minute of streaming from a long and a short run.
double PerMinute(const Result& shortRun, int shortSeconds, const Result& longRun, int longSeconds)
{
    return (longRun.cpu - shortRun.cpu) * 60.0 / double(longSeconds - shortSeconds);
}

std::string Figure(const benchkit::Spread& s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f [%.2f..%.2f]", s.median, s.min, s.max);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds < 6)
        seconds = 60;
    const int shortSeconds = seconds / 3;
    const int rounds = benchkit::OddRounds(argc > 2 ? std::atoi(argv[2]) : 3);
    benchkit::QuietCodecLog(kAvUtilFile);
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

    benchkit::PrintMachine("\nstart");
    std::printf("H.264 (x264 %s, zerolatency, GOP %d, %d bit/s) + AAC (%d bit/s), FLV to one reader; CPU seconds per\n"
                "minute of streaming = (CPU of %d s - CPU of %d s) * 60 / %d; %d rounds, the sides in turn; median "
                "[min..max]\n\n",
                kX264Preset, kKeyInterval, kVideoBitRate, kAudioBitRate, seconds, shortSeconds, seconds - shortSeconds,
                rounds);
    // Rounds alternate the sides, so that a stretch of a busy machine does not fall on one side only.
    auto compare = [&](const char* title, const std::string& file) {
        std::printf("%s:\n", title);
        std::vector<double> ours, theirs, throughBgr, ratios, ratiosBgr;
        for (int round = 0; round < rounds; ++round) {
            auto ourSide = [&] {
                Result a = Ours(file, shortSeconds), b = Ours(file, seconds);
                Print("moviesource + castcore", a, shortSeconds);
                Print("moviesource + castcore", b, seconds);
                ours.push_back(PerMinute(a, shortSeconds, b, seconds));
            };
            auto theirSide = [&] {
                Result a = Theirs(file, shortSeconds, ""), b = Theirs(file, seconds, "");
                Print("ffmpeg -re", a, shortSeconds);
                Print("ffmpeg -re", b, seconds);
                theirs.push_back(PerMinute(a, shortSeconds, b, seconds));
                Result c = Theirs(file, shortSeconds, kThroughBgr), d = Theirs(file, seconds, kThroughBgr);
                Print("ffmpeg -re, through BGR24", c, shortSeconds);
                Print("ffmpeg -re, through BGR24", d, seconds);
                throughBgr.push_back(PerMinute(c, shortSeconds, d, seconds));
            };
            if (round % 2 == 0) {
                ourSide();
                theirSide();
            } else {
                theirSide();
                ourSide();
            }
            ratios.push_back(theirs.back() > 0 ? ours.back() / theirs.back() : 0.0);
            ratiosBgr.push_back(throughBgr.back() > 0 ? ours.back() / throughBgr.back() : 0.0);
        }
        std::printf("  CPU s per minute: ours %s, ffmpeg %s, ffmpeg through BGR24 %s\n",
                    Figure(benchkit::SpreadOf(ours)).c_str(), Figure(benchkit::SpreadOf(theirs)).c_str(),
                    Figure(benchkit::SpreadOf(throughBgr)).c_str());
        // Each round's own ratio, so that a busy stretch falls on both sides of it alike; labelled,
        // since the ratio of the medians above can differ from it.
        std::printf("  ours / ffmpeg, median of the rounds' ratios: %s   (through BGR24: %s)\n\n",
                    Figure(benchkit::SpreadOf(ratios)).c_str(), Figure(benchkit::SpreadOf(ratiosBgr)).c_str());
        std::fflush(stdout);
    };
    compare("640 x 480 file (the 1280 x 720 picture scaled when made)", small);
    compare("1280 x 720 file as it stands (the source streams it at its own size)", big);
    Result scaledShort = Theirs(big, shortSeconds, "scale=640:480"), scaled = Theirs(big, seconds, "scale=640:480");
    std::printf("for reference, the 1280 x 720 file scaled by ffmpeg (one round):\n");
    Print("ffmpeg -re, scaled to 640 x 480", scaledShort, shortSeconds);
    Print("ffmpeg -re, scaled to 640 x 480", scaled, seconds);
    std::printf("  CPU s per minute: %.2f\n\n", PerMinute(scaledShort, shortSeconds, scaled, seconds));
    benchkit::PrintMachine("end");

    std::filesystem::remove_all(dir);
    return 0;
}
