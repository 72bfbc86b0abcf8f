// The engine against the ffmpeg program on the same frames: castcore.so in pull mode with one
// viewer reading the stream, fed bottom-up BGR frames as fast as it takes them, and ffmpeg reading
// the same pictures upright as rawvideo bgr24 from a pipe, encoding with the same settings and
// writing FLV. Each runs on one core; frames per second side by side.
#include "benchkit.h"
#include "frames.h"
#include "platform/dynlib.h"
#include "platform/socket.h"
#include "plugin.h"
#include "streamparams.h"
#include "videoencoder.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchkit::PinTo;
using benchkit::Now;

const int kWidth = 800, kHeight = 600, kRate = 30, kKeyInterval = 64, kBitRate = 1048576;

double EngineFps(int videoCodec, const std::vector<std::vector<uint8_t>>& frames)
{
    ModuleHandle module = LoadModule("castcore.so");
    if (!module) {
        std::fprintf(stderr, "castcore.so: %s\n", LastModuleError().c_str());
        return 0;
    }
    auto open = reinterpret_cast<PluginOpenProc>(ModuleEntry(module, kOpenEntry));
    auto close = reinterpret_cast<PluginCloseProc>(ModuleEntry(module, kCloseEntry));

    static StreamParams params;
    static WAVEFORMATEX format;
    benchkit::FillPullRecord(params, format, {.width = kWidth, .height = kHeight, .frameRate = kRate,
                                              .keyFrameInterval = kKeyInterval, .videoBitRate = kBitRate,
                                              .videoCodec = videoCodec});
    open(&params);

    // One viewer that reads and throws the stream away.
    SOCKET viewer = ConnectTcp(inet_addr("127.0.0.1"), uint16_t(params.port), 10000);
    const char request[] = "GET /stream.flv HTTP/1.0\r\n\r\n";
    SendAll(viewer, request, sizeof request - 1);
    std::atomic<long> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1 << 16);
        long got;
        while ((got = ReceiveSome(viewer, buffer.data(), buffer.size())) > 0)
            received += got;
    });
    while (LoadShared(params.clientCount) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<uint8_t> frame;
    double start = Now();
    for (const auto& f : frames) {
        frame = f;  // the engine may draw into the frame it is given
        params.engine->OnVideoFrame(frame.data(), int(frame.size()));
    }
    double seconds = Now() - start;
    // The copies above are not the engine's work.
    double copyStart = Now();
    for (const auto& f : frames)
        frame = f;
    seconds -= Now() - copyStart;

    close(&params);
    ShutdownSocket(viewer);
    reader.join();
    CloseSocket(viewer);
    FreeModule(module);
    if (received < 1000)
        std::fprintf(stderr, "the viewer got only %ld bytes\n", received.load());
    return double(frames.size()) / seconds;
}

double FfmpegFps(int videoCodec, const std::vector<std::vector<uint8_t>>& upright, int cpu)
{
    std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    std::string rate = std::to_string(kRate), gop = std::to_string(kKeyInterval), bits = std::to_string(kBitRate);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "rawvideo",
                                     "-pix_fmt", "bgr24", "-s", size, "-r", rate, "-i", "pipe:0", "-filter_threads", "1",
                                     "-threads", "1"};
    if (videoCodec)
        args.insert(args.end(), {"-c:v", "libx264", "-preset", kX264Preset, "-tune", "zerolatency", "-bf", "0"});
    else
        args.insert(args.end(), {"-c:v", "flv", "-bf", "0"});
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-b:v", bits, "-g", gop, "-f", "flv", "-y", "/dev/null"});

    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return 0;
    double start = Now();
    pid_t child = benchkit::Spawn(args, cpu, pipeFds[0], -1, {pipeFds[0], pipeFds[1]});
    close(pipeFds[0]);
    for (const auto& f : upright) {
        size_t done = 0;
        while (done < f.size()) {
            ssize_t n = write(pipeFds[1], f.data() + done, f.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
    close(pipeFds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    double seconds = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 0;
    }
    return double(upright.size()) / seconds;
}

}  // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    int cpu = sched_getcpu() < 0 ? 0 : sched_getcpu();
    int other = (cpu + 1) % int(std::thread::hardware_concurrency());
    const int count = 300;
    std::printf("%dx%d at %d fps, %d bit/s, key frame every %d, x264 preset %s; %d frames; one core each\n",
                kWidth, kHeight, kRate, kBitRate, kKeyInterval, kX264Preset, count);
    std::printf("engine: castcore.so in pull mode with one viewer (conversion, encoding, FLV, sending)\n");
    std::printf("ffmpeg: rawvideo bgr24 from a pipe -> swscale -> the same encoder settings -> FLV\n\n");
    std::printf("%-14s %-6s %12s %12s\n", "content", "codec", "engine fps", "ffmpeg fps");
    for (int content = 0; content < 2; ++content) {
        std::vector<std::vector<uint8_t>> upright(count), bottomUp(count);
        for (int n = 0; n < count; ++n) {
            if (content == 0)
                benchframes::Upright(upright[n], kWidth, kHeight, n);
            else
                benchframes::Camera(upright[n], kWidth, kHeight, n);
            benchframes::BottomUp(upright[n], bottomUp[n], kWidth, kHeight);
        }
        for (int codec : {1, 0}) {
            PinTo(cpu);
            double engine = EngineFps(codec, bottomUp);
            PinTo(other);
            double ffmpeg = FfmpegFps(codec, upright, cpu);
            std::printf("%-14s %-6s %12.1f %12.1f\n", content == 0 ? "desktop-like" : "camera-like",
                        codec ? "h264" : "h263", engine, ffmpeg);
            std::fflush(stdout);
        }
    }
    return 0;
}
