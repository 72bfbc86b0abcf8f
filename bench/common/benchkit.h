// What the benchmarks share: the clock, timing a conversion over a set of pictures, pinning to a core,
// a free loopback port, the engine's record for one pull stream, and starting ffmpeg.
#pragma once

#include "platform/socket.h"
#include "streamparams.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace benchkit {

inline double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
