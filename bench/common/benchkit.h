// What the benchmarks share: the clock, CPU time, timing a conversion over a set of pictures, pinning
// to a core, a free loopback port, the engine's record for one pull stream, starting ffmpeg, the
// median and spread of rounds, and a line saying which machine the figures come from.
#pragma once

#include "platform/dynlib.h"
#include "platform/simd.h"
#include "platform/socket.h"
#include "streamparams.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace benchkit {

inline double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User + system time of a getrusage record, in seconds.
inline double CpuSeconds(const rusage& u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU time every thread of this process has used so far.
inline double ProcessCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// The middle value and the extremes of an odd number of rounds (an even count is the caller's
// mistake: its "middle" would be one of the two middle values).
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread SpreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.min = values.front();
    s.max = values.back();
    return s;
}

// Rounds for a median: odd and at least three.
inline int OddRounds(int asked)
{
    int rounds = std::max(asked, 3);
    return rounds % 2 ? rounds : rounds + 1;
}

// Keeps the codec library the engine opens at run time (avutilFile: its libavutil, by soname) to
// errors on the terminal, so that the encoder's per-stream summaries do not bury the figures. The
// library stays loaded, and the engine's own opening of it finds this instance.
inline void QuietCodecLog(const char* avutilFile)
{
    if (ModuleHandle avutil = LoadModule(avutilFile))
        if (auto setLevel = reinterpret_cast<void (*)(int)>(ModuleEntry(avutil, "av_log_set_level")))
            setLevel(16);  // AV_LOG_ERROR
}

// The processor's model name, the vector path the conversions take on it, and the load average
// when the line is printed: where a figure comes from, and how quiet the machine was.
inline void PrintMachine(const char* when)
{
    std::string model = "unknown processor", line;
    std::ifstream cpuinfo("/proc/cpuinfo");
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    std::string load;
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, load);
    std::printf("%s: %s, %ld cores, %s path; load average %s\n", when, model.c_str(), sysconf(_SC_NPROCESSORS_ONLN),
                SimdPathName(BestSimdPath()), load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)).c_str());
    std::fflush(stdout);
}

// Runs f(0) .. f(items - 1) over and over for about a second; milliseconds per item, the best of
// three such runs.
template <class F>
double BestMsPerItem(int items, F f)
{
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        int done = 0;
        double start = Now(), now = start;
        while (now - start < 1.0) {
            for (int i = 0; i < items; ++i)
                f(i);
            done += items;
            now = Now();
        }
        best = std::min(best, (now - start) * 1000.0 / done);
    }
    return best;
}

// Pins a process (0: the calling thread) to one core, so that both sides are measured alike.
inline void PinTo(int cpu, pid_t who = 0)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(who, sizeof set, &set);
}

inline uint16_t FreePort()
{
    SOCKET s = ListenTcp("127.0.0.1", 0, 1);
    uint16_t port = BoundPort(s);
    CloseSocket(s);
    return port;
}

struct PullStream {
    int width = 0;
    int height = 0;
    int frameRate = 30;
    int keyFrameInterval = 64;
    int videoBitRate = 1048576;
    int videoCodec = 1;  // H.264
    int audioBitRate = 128000;
    int audioCodec = 0;
    bool haveAudio = false;
};

// The record as the program fills it for a pull stream on a free loopback port; format is the
// 16-bit stereo 44.1 kHz sound the record points to.
inline void FillPullRecord(StreamParams& params, WAVEFORMATEX& format, const PullStream& stream)
{
    std::memset(&params, 0, sizeof params);
    format = WAVEFORMATEX{1, 2, 44100, 44100 * 4, 4, 16, 0};
    params.audioFormat = &format;
    CopyText(params.host, "127.0.0.1");
    params.port = FreePort();
    params.width = stream.width;
    params.height = stream.height;
    params.frameRate = stream.frameRate;
    params.keyFrameInterval = stream.keyFrameInterval;
    params.videoBitRate = stream.videoBitRate;
    params.videoQuality = 16384;
    params.audioBitRate = stream.audioBitRate;
    params.videoCodec = stream.videoCodec;
    params.audioCodec = stream.audioCodec;
    params.haveVideo = 1;
    params.haveAudio = stream.haveAudio ? 1 : 0;
}

// Starts args (args[0] is the program, looked up on PATH) pinned to cpu when cpu >= 0, with its
// standard input from inFd and its standard output to outFd where they are >= 0; the child closes
// closeFds (the pipe ends it does not use). 0 when it could not be started.
inline pid_t Spawn(std::vector<std::string> args, int cpu, int inFd, int outFd, std::initializer_list<int> closeFds)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (cpu >= 0)
            PinTo(cpu);
        if (inFd >= 0)
            dup2(inFd, 0);
        if (outFd >= 0)
            dup2(outFd, 1);
        for (int fd : closeFds)
            close(fd);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child > 0 ? child : 0;
}

}  // namespace benchkit
