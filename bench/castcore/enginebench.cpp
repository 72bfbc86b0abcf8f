// The engine against the ffmpeg program on the same frames, measured alike. Both read the same
// pictures from a raw file (bottom-up BGR24 for the engine, as the sources hand pictures over;
// upright BGR24 for ffmpeg), encode them on one core with the same settings and serve FLV over
// loopback TCP to a reader in another process. The figure is CPU time (user + system, every thread)
// per frame in steady state: each side encodes the file once and five times over, and the
// difference is divided by the frames between, so that neither side's start-up counts (ffmpeg's
// process start and probing, the engine's codec opening and the viewer's arrival). The rounds take
// the sides in turn; each figure is the median of the rounds with their spread. The ratio column is
// the ratio of the two medians printed beside it; the median of the rounds' own ratios follows it,
// labelled, since on a busy machine the two can differ.
//
//   castcore_enginebench [rounds]      (default 5; an even count is raised to the next odd one)
#include "avlibs.h"
#include "benchkit.h"
#include "frames.h"
#include "platform/dynlib.h"
#include "platform/socket.h"
#include "plugin.h"
#include "streamparams.h"
#include "videoencoder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

using benchkit::PinTo;

const int kWidth = 800, kHeight = 600, kRate = 30, kKeyInterval = 64, kBitRate = 1048576;
// The file holds kFileFrames pictures; a run encodes it once (the short run) or kPasses times.
const int kFileFrames = 150, kPasses = 5;

struct Run {
    double cpu = 0;       // seconds
    uint64_t bytes = 0;   // FLV the reader got
    bool ok = false;
};

// Reads one picture from fd into frame, starting the file again at its end.
bool ReadFrame(int fd, std::vector<uint8_t>& frame)
{
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = read(fd, frame.data() + done, frame.size() - done);
        if (n == 0 && done == 0 && lseek(fd, 0, SEEK_SET) == 0)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A reader in a process of its own (so that its work is nobody's), on the other core: connects to
// port, sends request when there is one, reads to the end and reports the byte count through a pipe.
pid_t StartReader(uint16_t port, const char* request, int other, int report)
{
    pid_t child = fork();
    if (child != 0)
        return child;
    PinTo(other);
    SOCKET s = INVALID_SOCKET;
    // ffmpeg listens only once its input is open: knock until it answers.
    for (int attempt = 0; attempt < 400 && s == INVALID_SOCKET; ++attempt) {
        s = ConnectTcp(inet_addr("127.0.0.1"), port, 1000);
        if (s == INVALID_SOCKET)
            usleep(25000);
    }
    uint64_t total = 0;
    if (s != INVALID_SOCKET && (!request || send(s, request, std::strlen(request), MSG_NOSIGNAL) > 0)) {
        static char block[65536];
        ssize_t n;
        while ((n = recv(s, block, sizeof block, 0)) > 0)
            total += uint64_t(n);
    }
    ssize_t written = write(report, &total, sizeof total);
    _exit(written == ssize_t(sizeof total) ? 0 : 1);
}

uint64_t ReaderBytes(pid_t reader, int report)
{
    uint64_t bytes = 0;
    if (read(report, &bytes, sizeof bytes) != ssize_t(sizeof bytes))
        bytes = 0;
    close(report);
    waitpid(reader, nullptr, 0);
    return bytes;
}

// castcore.so in pull mode, fed frames pictures from the file on this (pinned) thread.
Run Engine(PluginOpenProc open, PluginCloseProc close, int videoCodec, const std::string& file, int frames,
           int other)
{
    Run r;
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return r;
    static StreamParams params;
    static WAVEFORMATEX format;
    benchkit::FillPullRecord(params, format, {.width = kWidth, .height = kHeight, .frameRate = kRate,
                                              .keyFrameInterval = kKeyInterval, .videoBitRate = kBitRate,
                                              .videoCodec = videoCodec});
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 3);
    double cpu0 = benchkit::ProcessCpu();
    open(&params);
    int report[2];
    if (LoadShared(params.status) != 1 || pipe(report) != 0) {
        std::fprintf(stderr, "the engine does not listen\n");
        close(&params);
        ::close(fd);
        return r;
    }
    pid_t reader = StartReader(uint16_t(params.port), "GET /stream.flv HTTP/1.0\r\n\r\n", other, report[1]);
    ::close(report[1]);
    while (LoadShared(params.clientCount) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool fed = true;
    for (int n = 0; n < frames && fed; ++n) {
        fed = ReadFrame(fd, frame);
        if (fed)
            params.engine->OnVideoFrame(frame.data(), int(frame.size()));
    }
    bool kept = LoadShared(params.clientCount) == 1;
    close(&params);
    r.cpu = benchkit::ProcessCpu() - cpu0;
    ::close(fd);
    r.bytes = ReaderBytes(reader, report[0]);
    r.ok = fed && kept && r.bytes > 1000;
    if (!r.ok)
        std::fprintf(stderr, "engine run: %s\n", !fed ? "the file could not be read" : !kept ? "the viewer was dropped"
                                                                                         : "the viewer got nothing");
    return r;
}

// ffmpeg reading the same pictures upright from a file, with the engine's encoder settings, serving
// its FLV over loopback TCP; the CPU time of the ffmpeg process.
Run Ffmpeg(int videoCodec, const std::string& file, int frames, int cpu, int other)
{
    Run r;
    const uint16_t port = benchkit::FreePort();
    std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-filter_threads",
                                     "1", "-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", size,
                                     "-r", std::to_string(kRate), "-i", file, "-frames:v", std::to_string(frames),
                                     "-threads", "1"};
    if (videoCodec)
        args.insert(args.end(), {"-c:v", "libx264", "-preset", kX264Preset, "-tune", "zerolatency", "-bf", "0"});
    else
        args.insert(args.end(), {"-c:v", "flv", "-bf", "0"});
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-b:v", std::to_string(kBitRate), "-g", std::to_string(kKeyInterval),
                             "-f", "flv", "tcp://127.0.0.1:" + std::to_string(port) + "?listen=1"});
    int report[2];
    if (pipe(report) != 0)
        return r;
    pid_t child = benchkit::Spawn(args, cpu, -1, -1, {report[0], report[1]});
    pid_t reader = StartReader(port, nullptr, other, report[1]);
    ::close(report[1]);
    r.bytes = ReaderBytes(reader, report[0]);
    if (r.bytes == 0 && child > 0)
        kill(child, SIGKILL);  // it would wait for its reader for ever
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    r.cpu = benchkit::CpuSeconds(usage);
    r.ok = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.bytes > 1000;
    if (!r.ok)
        std::fprintf(stderr, "ffmpeg failed\n");
    return r;
}

// The steady cost of one frame in milliseconds: the long run less the short one, per frame between.
double MsPerFrame(const Run& shortRun, const Run& longRun)
{
    return (longRun.cpu - shortRun.cpu) * 1000.0 / double(kFileFrames * (kPasses - 1));
}

bool WriteFrames(const std::string& path, const std::vector<std::vector<uint8_t>>& frames)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = true;
    for (const auto& frame : frames)
        ok = ok && std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const int rounds = benchkit::OddRounds(argc > 1 ? std::atoi(argv[1]) : 5);
    int cpu = sched_getcpu() < 0 ? 0 : sched_getcpu();
    int other = (cpu + 1) % int(std::thread::hardware_concurrency());
    benchkit::QuietCodecLog(kAvUtilFile);
    ModuleHandle module = LoadModule("castcore.so");
    if (!module) {
        std::fprintf(stderr, "castcore.so: %s\n", LastModuleError().c_str());
        return 1;
    }
    auto open = reinterpret_cast<PluginOpenProc>(ModuleEntry(module, kOpenEntry));
    auto close = reinterpret_cast<PluginCloseProc>(ModuleEntry(module, kCloseEntry));
    char pattern[] = "/tmp/castdeck-enginebench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern, uprightFile = dir + "/upright.bgr", bottomUpFile = dir + "/bottomup.bgr";

    benchkit::PrintMachine("start");
    std::printf("%dx%d at %d fps, %d bit/s, key frame every %d, x264 preset %s, zerolatency, no B-frames; one core "
                "each\n",
                kWidth, kHeight, kRate, kBitRate, kKeyInterval, kX264Preset);
    std::printf("both read a raw BGR24 file of %d pictures (the engine bottom-up, ffmpeg upright) and serve FLV over\n"
                "loopback TCP to a reader in another process; CPU ms per frame = (CPU of %d frames - CPU of %d) / %d;\n"
                "%d rounds, the sides in turn; median [min..max]; engine / ffmpeg is the ratio of the two medians,\n"
                "per-round ratios the median [min..max] of each round's own ratio\n\n",
                kFileFrames, kFileFrames * kPasses, kFileFrames, kFileFrames * (kPasses - 1), rounds);
    std::printf("%-13s %-5s %-24s %-24s %-16s %-24s %s\n", "content", "codec", "engine ms/frame", "ffmpeg ms/frame",
                "engine / ffmpeg", "per-round ratios", "fps per core (engine, ffmpeg)");
    bool failed = false;
    for (int content = 0; content < 2; ++content) {
        {
            std::vector<std::vector<uint8_t>> upright(kFileFrames), bottomUp(kFileFrames);
            for (int n = 0; n < kFileFrames; ++n) {
                if (content == 0)
                    benchframes::Upright(upright[n], kWidth, kHeight, n);
                else
                    benchframes::Camera(upright[n], kWidth, kHeight, n);
                benchframes::BottomUp(upright[n], bottomUp[n], kWidth, kHeight);
            }
            if (!WriteFrames(uprightFile, upright) || !WriteFrames(bottomUpFile, bottomUp)) {
                std::fprintf(stderr, "cannot write the frames under %s\n", dir.c_str());
                std::filesystem::remove_all(dir);
                return 1;
            }
        }
        for (int codec : {1, 0}) {
            std::vector<double> engineMs, ffmpegMs, ratios;
            for (int round = 0; round < rounds; ++round) {
                double e = 0, f = 0;
                auto engine = [&] {
                    PinTo(cpu);
                    Run a = Engine(open, close, codec, bottomUpFile, kFileFrames, other);
                    Run b = Engine(open, close, codec, bottomUpFile, kFileFrames * kPasses, other);
                    failed = failed || !a.ok || !b.ok;
                    e = MsPerFrame(a, b);
                };
                auto ffmpeg = [&] {
                    PinTo(other);
                    Run a = Ffmpeg(codec, uprightFile, kFileFrames, cpu, other);
                    Run b = Ffmpeg(codec, uprightFile, kFileFrames * kPasses, cpu, other);
                    failed = failed || !a.ok || !b.ok;
                    f = MsPerFrame(a, b);
                };
                // The sides in turn, so that a busy stretch of the machine does not fall on one only.
                if (round % 2 == 0) {
                    engine();
                    ffmpeg();
                } else {
                    ffmpeg();
                    engine();
                }
                engineMs.push_back(e);
                ffmpegMs.push_back(f);
                ratios.push_back(f > 0 ? e / f : 0.0);
            }
            auto e = benchkit::SpreadOf(engineMs), f = benchkit::SpreadOf(ffmpegMs), q = benchkit::SpreadOf(ratios);
            char engineText[64], ffmpegText[64], ratioText[64];
            std::snprintf(engineText, sizeof engineText, "%.2f [%.2f..%.2f]", e.median, e.min, e.max);
            std::snprintf(ffmpegText, sizeof ffmpegText, "%.2f [%.2f..%.2f]", f.median, f.min, f.max);
            std::snprintf(ratioText, sizeof ratioText, "%.2f [%.2f..%.2f]", q.median, q.min, q.max);
            std::printf("%-13s %-5s %-24s %-24s %-16.2f %-24s %.0f, %.0f\n",
                        content == 0 ? "desktop-like" : "camera-like", codec ? "h264" : "h263", engineText, ffmpegText,
                        f.median > 0 ? e.median / f.median : 0.0, ratioText,
                        e.median > 0 ? 1000.0 / e.median : 0.0, f.median > 0 ? 1000.0 / f.median : 0.0);
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    benchkit::PrintMachine("end");
    std::filesystem::remove_all(dir);
    FreeModule(module);
    return failed ? 1 : 0;
}
