// The screen source against ffmpeg's x11grab doing the same work on the same Xvfb screen: a 1920 x 1080
// desktop whose content changes every frame, grabbed with the cursor, scaled to 640 x 480 with an
// averaging filter, converted and encoded with the same H.264 settings. Each side runs flat out on one
// pinned core for the same number of frames; the X server runs on a core of its own.
//
// Figures: frames per second of wall time, and frames per second per core: frames divided by the CPU
// time the work took, the grabbing side's and the X server's share together (the server copies every
// picture into shared memory for both). The painter that keeps the screen moving costs the server the
// same per second in both runs; its share, measured alone beforehand, is taken off.
#include "benchkit.h"
#include "frames.h"
#include "platform/dynlib.h"
#include "platform/socket.h"
#include "plugin.h"
#include "screengrabber.h"
#include "streamparams.h"
#include "videoencoder.h"
// Xlib's macros last.
#include "xsession.h"

#include <X11/Xutil.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kScreenWidth = 1920, kScreenHeight = 1080, kWidth = 640, kHeight = 480;
const int kRate = 30, kKeyInterval = 64, kBitRate = 1048576, kFrames = 600;
const int kPainterHz = 30, kPainterPictures = 8;

using benchkit::Now;
using benchkit::PinTo;

double ThreadCpu()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a process has used so far.
double ProcessCpu(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12)
            utime = std::stoull(field);
        if (i == 13)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Keeps the screen moving: desktop-like pictures made once as server pixmaps, copied onto a
// full-screen window kPainterHz times a second (a server-side copy, the same cost in both runs).
class Painter {
public:
    explicit Painter(const std::string& display, int cpu) : thread_([this, display, cpu] { Run(display, cpu); }) {}
    ~Painter()
    {
        stop_ = true;
        thread_.join();
    }
    bool WaitReady()
    {
        while (!ready_ && !failed_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ready_;
    }

private:
    void Run(const std::string& name, int cpu)
    {
        PinTo(cpu);
        Display* d = XOpenDisplay(name.c_str());
        if (!d) {
            failed_ = true;
            return;
        }
        const int screen = DefaultScreen(d);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        Window window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kScreenWidth, kScreenHeight, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapWindow(d, window);
        GC gc = XCreateGC(d, window, 0, nullptr);
        std::vector<Pixmap> pictures;
        std::vector<uint8_t> bgr;
        std::vector<char> pixels(size_t(kScreenWidth) * kScreenHeight * 4);
        for (int n = 0; n < kPainterPictures; ++n) {
            benchframes::Upright(bgr, kScreenWidth, kScreenHeight, n * 4);
            for (size_t i = 0, j = 0; i < bgr.size(); i += 3, j += 4) {
                pixels[j] = char(bgr[i]);
                pixels[j + 1] = char(bgr[i + 1]);
                pixels[j + 2] = char(bgr[i + 2]);
                pixels[j + 3] = 0;
            }
            XImage* image = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, 0,
                                         pixels.data(), kScreenWidth, kScreenHeight, 32, 0);
            Pixmap pixmap = XCreatePixmap(d, window, kScreenWidth, kScreenHeight, unsigned(DefaultDepth(d, screen)));
            XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, kScreenWidth, kScreenHeight);
            image->data = nullptr;
            XDestroyImage(image);
            pictures.push_back(pixmap);
        }
        XSync(d, False);
        ready_ = true;
        double next = Now();
        for (int n = 0; !stop_; ++n) {
            XCopyArea(d, pictures[size_t(n) % pictures.size()], window, gc, 0, 0, kScreenWidth, kScreenHeight, 0, 0);
            XSync(d, False);
            next += 1.0 / kPainterHz;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - Now())));
        }
        for (Pixmap p : pictures)
            XFreePixmap(d, p);
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }

    std::atomic<bool> stop_{false}, ready_{false}, failed_{false};
    std::thread thread_;
};

struct Result {
    double wallFps = 0;
    double clientMs = 0;  // CPU per frame on the grabbing side
    double serverMs = 0;  // the X server's CPU per frame, the painter's share taken off
    double PerCore() const { return 1000.0 / (clientMs + serverMs); }
};

// The screen source's own turn (copy, cursor, scale, hand to the engine) driven flat out, with the
// real engine (castcore.so in pull mode, one viewer reading) encoding every frame on the same thread.
Result Ours(pid_t server, double painterShare, int cpu, double stage[4])
{
    Result result;
    ModuleHandle module = LoadModule("castcore.so");
    if (!module) {
        std::fprintf(stderr, "castcore.so: %s\n", LastModuleError().c_str());
        return result;
    }
    auto open = reinterpret_cast<PluginOpenProc>(ModuleEntry(module, kOpenEntry));
    auto close = reinterpret_cast<PluginCloseProc>(ModuleEntry(module, kCloseEntry));
    static StreamParams params;
    static WAVEFORMATEX format;
    benchkit::FillPullRecord(params, format, {.width = kWidth, .height = kHeight, .frameRate = kRate,
                                              .keyFrameInterval = kKeyInterval, .videoBitRate = kBitRate});
    open(&params);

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

    std::thread worker([&] {
        PinTo(cpu);
        CScreenGrabber grabber(&params);
        int sent = 0;
        const double serverStart = ProcessCpu(server), cpuStart = ThreadCpu(), start = Now();
        while (sent < kFrames) {
            double t0 = Now();
            if (!grabber.Capture())
                continue;
            double t1 = Now();
            grabber.DrawCursor();
            double t2 = Now();
            if (!grabber.GetFrame())
                continue;
            double t3 = Now();
            grabber.SendFrame();
            double t4 = Now();
            stage[0] += t1 - t0;
            stage[1] += t2 - t1;
            stage[2] += t3 - t2;
            stage[3] += t4 - t3;
            ++sent;
        }
        const double seconds = Now() - start;
        result.wallFps = sent / seconds;
        result.clientMs = (ThreadCpu() - cpuStart) * 1000 / sent;
        result.serverMs = (ProcessCpu(server) - serverStart - painterShare * seconds) * 1000 / sent;
        for (int i = 0; i < 4; ++i)
            stage[i] = stage[i] * 1000 / sent;
    });
    worker.join();

    close(&params);
    ShutdownSocket(viewer);
    reader.join();
    CloseSocket(viewer);
    FreeModule(module);
    if (received < 1000)
        std::fprintf(stderr, "the viewer got only %ld bytes\n", received.load());
    return result;
}

// ffmpeg reading the same screen with x11grab (shared memory, cursor drawn), scaling with the area
// filter straight to YUV 4:2:0 and encoding with the engine's settings, on one core.
Result Ffmpeg(const std::string& display, pid_t server, double painterShare, int cpu)
{
    Result result;
    std::string size = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight);
    std::string scale = "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) + ":flags=area";
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                                     "-f", "x11grab", "-draw_mouse", "1", "-framerate", "1000",
                                     "-video_size", size, "-i", display,
                                     "-vf", scale, "-filter_threads", "1", "-fps_mode", "passthrough",
                                     "-c:v", "libx264", "-preset", kX264Preset, "-tune", "zerolatency", "-bf", "0",
                                     "-threads", "1", "-pix_fmt", "yuv420p", "-b:v", std::to_string(kBitRate),
                                     "-g", std::to_string(kKeyInterval), "-frames:v", std::to_string(kFrames),
                                     "-f", "flv", "-y", "/dev/null"};
    const double serverStart = ProcessCpu(server), start = Now();
    pid_t child = benchkit::Spawn(args, cpu, -1, -1, {});
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double seconds = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return result;
    }
    const double used = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.wallFps = kFrames / seconds;
    result.clientMs = used * 1000 / kFrames;
    result.serverMs = (ProcessCpu(server) - serverStart - painterShare * seconds) * 1000 / kFrames;
    return result;
}

}  // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    const int cores = int(std::thread::hardware_concurrency());
    const int workCpu = 1 % cores, serverCpu = 2 % cores, painterCpu = 3 % cores;

    xsession::Session x(kScreenWidth, kScreenHeight, false);
    if (!x.Ready()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    const pid_t server = x.ServerPid();
    if (server <= 0) {
        std::fprintf(stderr, "cannot find the X server's process\n");
        return 1;
    }
    PinTo(serverCpu, server);
    XWarpPointer(x.Dpy(), None, x.Root(), 0, 0, 0, 0, kScreenWidth / 2, kScreenHeight / 2);
    XSync(x.Dpy(), False);

    Painter painter(x.Name(), painterCpu);
    if (!painter.WaitReady()) {
        std::fprintf(stderr, "the painter cannot reach the X server\n");
        return 1;
    }
    // The painter's own cost to the server, per second.
    double s0 = ProcessCpu(server), t0 = Now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double painterShare = (ProcessCpu(server) - s0) / (Now() - t0);

    std::printf("screen %dx%d (changing %d times a second) -> %dx%d, H.264 %s zerolatency, %d bit/s, key frame "
                "every %d; %d frames each, one core each, X server on its own core (painter's share %.1f%% of a "
                "core taken off)\n",
                kScreenWidth, kScreenHeight, kPainterHz, kWidth, kHeight, kX264Preset, kBitRate, kKeyInterval, kFrames,
                painterShare * 100);
    std::printf("screensource: MIT-SHM copy + XFixes cursor + averaging scale to bottom-up BGR24 + castcore.so "
                "(conversion, encoding, FLV, one pull viewer)\n");
    std::printf("ffmpeg:       x11grab (MIT-SHM, cursor) + scale=%dx%d:flags=area to yuv420p + libx264 + FLV\n\n",
                kWidth, kHeight);
    std::printf("%-14s %10s %16s %16s %16s\n", "", "fps", "client ms/frame", "server ms/frame", "fps per core");
    for (int round = 0; round < 2; ++round) {
        double stage[4] = {};
        Result ours = Ours(server, painterShare, workCpu, stage);
        Result theirs = Ffmpeg(x.Name(), server, painterShare, workCpu);
        std::printf("%-14s %10.1f %16.2f %16.2f %16.1f\n", "screensource", ours.wallFps, ours.clientMs, ours.serverMs,
                    ours.PerCore());
        std::printf("%-14s %10.1f %16.2f %16.2f %16.1f\n", "ffmpeg", theirs.wallFps, theirs.clientMs, theirs.serverMs,
                    theirs.PerCore());
        std::printf("  screensource wall ms/frame by step: copy %.2f, cursor %.2f, scale %.2f, engine %.2f\n", stage[0],
                    stage[1], stage[2], stage[3]);
        std::fflush(stdout);
    }
    return 0;
}
