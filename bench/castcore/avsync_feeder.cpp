// Picture and sound in step under the timings real sources have. castcore.so is loaded as the
// program loads it, in pull mode (H.264 + AAC, or MP3, 320x240), and fed by the wall clock with
// synthetic pictures and sound whose content carries time: every picture draws its own index as a bar
// code, and every 2 s the sound holds a coded beep (its number in tones) that starts at exactly the
// sample of the picture it belongs to. A schedule says when each picture and sound block is handed
// over: stalls, bursts, a late start, another rate than the stated one, jitter, a drifting sound
// clock, a pause. A viewer on loopback TCP captures the pull stream; it is then parsed tag by tag and
// decoded with libavcodec, and for each beep picture minus sound = the video stamp of its picture
// minus the audio stamp of its onset (negative: the sound is late), as a player would show them.
// A beep whose picture the engine left out is measured by its nearest picture, moved back by the
// frames between at the source's pace. Sound lost or doubled shows as a beep whose onset moved in the
// decoded sound against the first beep's; the run also tells `ffmpeg -v error`'s lines, whether every
// stamp of each kind rose, and how far the feeder itself fell behind its moments (a busy machine).
//
//   castcore_avsync_feeder list
//   castcore_avsync_feeder SCHEDULE [seconds] [folder]   (the capture and the figures stay in folder)
//
// A sound block is handed over once its last sample is made or due, as every source does.
//
// Prints the figures and one line "RESULT <schedule> PASS|FAIL <reasons>"; exits 0 on PASS, 2 on FAIL.
#include "benchkit.h"
#include "flvformat.h"
#include "flvparse.h"
#include "pluginhost.h"
#include "platform/socket.h"
#include "streamparams.h"
#include "testkit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 320, kHeight = 240;
// The schedule's sound, set once before its run.
int soundRate = 44100, soundChannels = 2;
constexpr double kBeepEveryS = 2.0;
// The bounds a schedule is judged by, from 2 s after the start to the end.
constexpr double kJudgeFromS = 2.0, kBoundMs = 45.0, kTrendBound = 3.0;

// ---- schedules: when each picture and sound block is made and handed over ----

struct Schedule {
    const char* name;
    const char* what;
    int seconds;             // full duration
    int statedFps;           // what the record says
    double fps;              // the pace pictures are really made at
    int audioCodec = 1;      // 1 AAC, 0 MP3
    double audioSpeed = 1;   // the sound clock against the wall clock
    double stallFirstS = -1; // video: pictures made in [s, s + stall) are handed over at its end, together
    double stallEveryS = 0;  // and again every so many seconds (0: once)
    double stallMs = 0;
    double jitterMs = 0;     // video handed over up to this much early or late
    double burstMs = 0;      // sound handed over every so many ms, what was made since at once
    double lateMs = 0;       // sound's first stretch handed over at once at its end
    double pauseAtS = -1;    // both stop being made, for pauseS
    double pauseS = 0;
    bool refusal = false;    // a rate no encoder takes: judged by not crashing and a status line
    int sampleRate = 44100;
    int channels = 2;
    bool stallLosesVideo = false;  // the pictures of a stall are never handed over
    // Sound made in [s, s + hold) handed over at its end, together, every so many seconds (0: once).
    double holdFirstS = -1, holdEveryS = 0, holdMs = 0;
    // Sound made in [s, s + loss) never handed over (lost at the source), every so many seconds.
    double lossFirstS = -1, lossEveryS = 0, lossMs = 0;
    double medianBoundMs = 20;
    double leftOutBoundPercent = 100;  // of the pictures handed over
    double viewerAtS = 0;              // the viewer connects this long after the start
};

const Schedule kSchedules[] = {
    {.name = "stall", .what = "exact 30 fps, one 300 ms video stall at 15.5 s (the held frames then at once)",
     .seconds = 150, .statedFps = 30, .fps = 30, .stallFirstS = 15.5, .stallMs = 300},
    {.name = "burst400", .what = "23.976 fps stated as 24, sound handed over in 400 ms bursts", .seconds = 150,
     .statedFps = 24, .fps = 24000.0 / 1001, .burstMs = 400},
    {.name = "burst500", .what = "23.976 fps stated as 24, sound handed over in 500 ms bursts", .seconds = 150,
     .statedFps = 24, .fps = 24000.0 / 1001, .burstMs = 500},
    {.name = "latesound", .what = "30 fps, sound starting 300 ms late, its first 300 ms then at once",
     .seconds = 150, .statedFps = 30, .fps = 30, .lateMs = 300},
    {.name = "rate25as30", .what = "the source states 25 fps, delivers 30", .seconds = 180, .statedFps = 25,
     .fps = 30},
    {.name = "jitterstall5994", .what = "59.94 fps stated as 60, +-8 ms jitter, a 300 ms stall every 10 s",
     .seconds = 180, .statedFps = 60, .fps = 60000.0 / 1001, .stallFirstS = 5.3, .stallEveryS = 10,
     .stallMs = 300, .jitterMs = 8},
    {.name = "fast3003", .what = "30.03 fps stated as 30 (0.1% fast)", .seconds = 300, .statedFps = 30,
     .fps = 30.03},
    {.name = "steady2997aac", .what = "steady 29.97 fps stated as 30, AAC", .seconds = 150, .statedFps = 30,
     .fps = 30000.0 / 1001},
    {.name = "steady2997mp3", .what = "steady 29.97 fps stated as 30, MP3", .seconds = 150, .statedFps = 30,
     .fps = 30000.0 / 1001, .audioCodec = 0},
    {.name = "soundfast", .what = "30 fps, the sound clock 0.5% fast", .seconds = 600, .statedFps = 30, .fps = 30,
     .audioSpeed = 1.005},
    {.name = "soundslow", .what = "30 fps, the sound clock 0.5% slow", .seconds = 600, .statedFps = 30, .fps = 30,
     .audioSpeed = 0.995},
    {.name = "pause", .what = "30 fps, both stop for 30 s at 20.5 s", .seconds = 150, .statedFps = 30, .fps = 30,
     .pauseAtS = 20.5, .pauseS = 30},
    {.name = "fps2m", .what = "a source stating 2,000,000 fps, delivering 30", .seconds = 20,
     .statedFps = 2000000, .fps = 30, .refusal = true},
    // The longer disturbances of a busy desktop; 48 kHz stereo unless said.
    {.name = "hold1100", .what = "30 fps, sound held back 1.1 s every 20 s, then at once", .seconds = 150,
     .statedFps = 30, .fps = 30, .sampleRate = 48000, .holdFirstS = 10.3, .holdEveryS = 20, .holdMs = 1100},
    {.name = "hold2000", .what = "30 fps, sound held back 2 s every 20 s, then at once", .seconds = 150,
     .statedFps = 30, .fps = 30, .sampleRate = 48000, .holdFirstS = 10.3, .holdEveryS = 20, .holdMs = 2000},
    {.name = "hold5000", .what = "30 fps, sound held back 5 s every 20 s, then at once", .seconds = 150,
     .statedFps = 30, .fps = 30, .sampleRate = 48000, .holdFirstS = 10.3, .holdEveryS = 20, .holdMs = 5000},
    {.name = "systemstall", .what = "30 fps, everything stalls 2 s every 60 s (its pictures lost, its sound then at once)",
     .seconds = 1200, .statedFps = 30, .fps = 30, .stallFirstS = 30.3, .stallEveryS = 60, .stallMs = 2000,
     .sampleRate = 48000, .stallLosesVideo = true, .holdFirstS = 30.3, .holdEveryS = 60, .holdMs = 2000},
    {.name = "burst1500", .what = "30 fps, sound handed over in 1.5 s bursts", .seconds = 150, .statedFps = 30,
     .fps = 30, .burstMs = 1500, .sampleRate = 48000},
    {.name = "mono11025aac", .what = "30 fps, 11025 Hz mono AAC (blocks of 93 ms)", .seconds = 150, .statedFps = 30,
     .fps = 30, .sampleRate = 11025, .channels = 1},
    {.name = "mono11025mp3", .what = "30 fps, 11025 Hz mono MP3", .seconds = 150, .statedFps = 30, .fps = 30,
     .audioCodec = 0, .sampleRate = 11025, .channels = 1},
    {.name = "loss900", .what = "30 fps, 0.9 s of sound lost at the source every 30 s", .seconds = 150,
     .statedFps = 30, .fps = 30, .sampleRate = 48000, .lossFirstS = 15.3, .lossEveryS = 30, .lossMs = 900},
    {.name = "soundslow2", .what = "30 fps, the sound clock 2% slow", .seconds = 600, .statedFps = 30, .fps = 30,
     .audioSpeed = 0.98, .sampleRate = 48000, .medianBoundMs = 45},
    {.name = "jitter15", .what = "30 fps, pictures handed over +-15 ms off", .seconds = 150, .statedFps = 30,
     .fps = 30, .jitterMs = 15, .sampleRate = 48000, .leftOutBoundPercent = 1},
    {.name = "jitter20", .what = "30 fps, pictures handed over +-20 ms off", .seconds = 150, .statedFps = 30,
     .fps = 30, .jitterMs = 20, .sampleRate = 48000},
    {.name = "jitter5994", .what = "59.94 fps stated as 60, +-8 ms jitter, every frame delivered", .seconds = 150,
     .statedFps = 60, .fps = 60000.0 / 1001, .jitterMs = 8, .sampleRate = 48000, .leftOutBoundPercent = 1},
    {.name = "steady30", .what = "steady 30 fps stated as 30", .seconds = 150, .statedFps = 30, .fps = 30,
     .sampleRate = 48000, .leftOutBoundPercent = 0},
    {.name = "lateviewer", .what = "30 fps, the viewer joins at 20.5 s", .seconds = 150, .statedFps = 30,
     .fps = 30, .sampleRate = 48000, .viewerAtS = 20.5},
    {.name = "lateviewermp3", .what = "30 fps MP3, the viewer joins at 20.5 s", .seconds = 150, .statedFps = 30,
     .fps = 30, .audioCodec = 0, .sampleRate = 48000, .viewerAtS = 20.5},
};

const Schedule* FindSchedule(const std::string& name)
{
    for (const Schedule& s : kSchedules)
        if (name == s.name)
            return &s;
    return nullptr;
}

struct Beep {
    int number;
    int64_t frame;      // the picture it belongs to
    int64_t sample;     // its first sample in the sound
    double atS;         // the wall time both were made at
    int64_t lostBefore = 0;  // samples lost at the source before it
};

// What a schedule hands over, worked out before the run so that the run and the analysis agree.
struct Plan {
    std::vector<double> frameAt;   // hand-over time of picture k, seconds from the start
    std::vector<double> blockAt;   // hand-over time of sound block j
    std::vector<int64_t> lostBefore;  // samples lost at the source up to block j, itself included
    int blockSamples = 0;
    std::vector<Beep> beeps;
};

// Content time (the source's own) to wall time: nothing is made during a pause.
double WallOf(const Schedule& s, double content)
{
    return s.pauseAtS >= 0 && content >= s.pauseAtS ? content + s.pauseS : content;
}

double ContentOf(const Schedule& s, double wall)
{
    return s.pauseAtS >= 0 && wall >= s.pauseAtS + s.pauseS ? wall - s.pauseS : wall;
}

// Whether wall falls in a stretch of ms that starts at first and again every so many seconds (0:
// once), and that stretch's end.
bool InStretch(double first, double every, double ms, double wall, double* end)
{
    if (ms <= 0 || first < 0 || wall < first)
        return false;
    double start = first;
    if (every > 0)
        start += std::floor((wall - first) / every) * every;
    if (wall >= start + ms / 1000)
        return false;
    *end = start + ms / 1000;
    return true;
}

bool InStall(const Schedule& s, double wall, double* end)
{
    return InStretch(s.stallFirstS, s.stallEveryS, s.stallMs, wall, end);
}

// A picture or block that is never handed over.
constexpr double kNever = -1;

Plan MakePlan(const Schedule& s, int seconds, int blockSamples)
{
    Plan p;
    p.blockSamples = blockSamples;
    std::mt19937 random(31);
    std::uniform_real_distribution<double> jitter(-s.jitterMs / 1000, s.jitterMs / 1000);
    double last = 0, end = 0;
    for (int64_t k = 0;; ++k) {
        double made = WallOf(s, double(k) / s.fps);
        if (made >= seconds)
            break;
        double at = made + (s.jitterMs > 0 ? jitter(random) : 0.0);
        if (InStall(s, made, &end)) {
            if (s.stallLosesVideo) {
                p.frameAt.push_back(kNever);
                continue;
            }
            at = end;
        }
        last = std::max({at, last, 0.0});
        p.frameAt.push_back(last);
    }
    // A block is handed over once its last sample is made, as every source does.
    const double samplesPerS = soundRate * s.audioSpeed;
    int64_t lost = 0;
    for (int64_t j = 0;; ++j) {
        double made = WallOf(s, double(j * blockSamples) / samplesPerS);
        double ready = WallOf(s, double((j + 1) * blockSamples) / samplesPerS);
        if (ready >= seconds)
            break;
        if (InStretch(s.lossFirstS, s.lossEveryS, s.lossMs, made, &end)) {
            p.blockAt.push_back(kNever);
            p.lostBefore.push_back(lost += blockSamples);
            continue;
        }
        p.lostBefore.push_back(lost);
        double at = ready;
        if (s.burstMs > 0)
            at = std::ceil(ready * 1000 / s.burstMs - 1e-9) * s.burstMs / 1000;
        if (s.lateMs > 0)
            at = std::max(at, s.lateMs / 1000);
        if (InStretch(s.holdFirstS, s.holdEveryS, s.holdMs, ready, &end))
            at = end;
        p.blockAt.push_back(at);
    }
    for (int b = 1; b * kBeepEveryS <= seconds - 1.5; ++b) {
        double wall = b * kBeepEveryS;
        // None around a pause: the sound made before it may be heard only after it.
        if (s.pauseAtS >= 0 && wall > s.pauseAtS - 1 && wall < s.pauseAtS + s.pauseS + 1)
            continue;
        // None before a late viewer has settled in.
        if (wall < s.viewerAtS + 1)
            continue;
        Beep beep;
        beep.number = b;
        beep.frame = std::llround(ContentOf(s, wall) * s.fps);
        double content = double(beep.frame) / s.fps;
        beep.sample = std::llround(content * samplesPerS);
        beep.atS = WallOf(s, content);
        // A picture handed over late says nothing of the engine; the stalls are placed away from beeps.
        // Pictures or sound lost are judged from a second after they come again.
        if (InStall(s, beep.atS, &end) || (s.stallLosesVideo && InStall(s, beep.atS - 1, &end)) ||
            InStretch(s.lossFirstS, s.lossEveryS, s.lossMs, beep.atS, &end) ||
            InStretch(s.lossFirstS, s.lossEveryS, s.lossMs, beep.atS - 1, &end))
            continue;
        size_t block = size_t(beep.sample / blockSamples);
        beep.lostBefore = block < p.lostBefore.size() ? p.lostBefore[block] : lost;
        p.beeps.push_back(beep);
    }
    return p;
}

// ---- content: the bar code and the coded beep ----

// 16 bits of the picture's index, one 20-pixel column each, the top half white for 1, the bottom half
// the opposite, so that every bit is read by comparing its two halves.
constexpr int kBits = 16, kBitWidth = kWidth / kBits;

void DrawFrame(std::vector<uint8_t>& bgr, int64_t index)
{
    // Bottom-up, as sources hand pictures over: row 0 of the buffer is the bottom of the picture.
    for (int row = 0; row < kHeight; ++row) {
        bool top = (kHeight - 1 - row) < kHeight / 2;
        uint8_t* line = bgr.data() + size_t(row) * kWidth * 3;
        for (int bit = 0; bit < kBits; ++bit) {
            bool one = ((index >> (kBits - 1 - bit)) & 1) != 0;
            uint8_t v = (one == top) ? 235 : 16;
            std::memset(line + bit * kBitWidth * 3, v, size_t(kBitWidth) * 3);
        }
    }
}

// The index a decoded picture shows; -1 when some bit is not clear.
int64_t ReadFrame(const uint8_t* luma, int stride)
{
    int64_t index = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        int x0 = bit * kBitWidth + 5, x1 = bit * kBitWidth + kBitWidth - 5;
        long top = 0, bottom = 0, n = 0;
        for (int y = 30; y < 90; y += 2)
            for (int x = x0; x < x1; ++x, ++n) {
                top += luma[y * stride + x];
                bottom += luma[(y + kHeight / 2) * stride + x];
            }
        long diff = (top - bottom) / n;
        if (std::labs(diff) < 60)
            return -1;
        index = (index << 1) | (diff > 0 ? 1 : 0);
    }
    return index;
}

// A beep: 40 ms of 1 kHz that marks the onset, then its number in 12 slots of 20 ms, 2 kHz for a 1
// bit and 3 kHz for a 0.
constexpr int kNumberBits = 12;
int MarkSamples() { return soundRate * 40 / 1000; }
int SlotSamples() { return soundRate * 20 / 1000; }
int BeepSamples() { return MarkSamples() + kNumberBits * SlotSamples(); }
constexpr double kBeepAmplitude = 0.5;

double BeepSample(int number, int64_t j)
{
    double f = 1000;
    if (j >= MarkSamples()) {
        int slot = int((j - MarkSamples()) / SlotSamples());
        f = ((number >> (kNumberBits - 1 - slot)) & 1) ? 2000 : 3000;
    }
    return kBeepAmplitude * std::sin(2 * M_PI * f * double(j) / soundRate);
}

void FillBlock(std::vector<uint8_t>& block, int64_t first, const std::vector<Beep>& beeps, size_t& next)
{
    const int64_t samples = int64_t(block.size()) / (2 * soundChannels);
    while (next < beeps.size() && beeps[next].sample + BeepSamples() <= first)
        ++next;
    for (int64_t i = 0; i < samples; ++i) {
        int64_t n = first + i;
        double v = 0;
        if (next < beeps.size() && n >= beeps[next].sample && n < beeps[next].sample + BeepSamples())
            v = BeepSample(beeps[next].number, n - beeps[next].sample);
        auto s = static_cast<int16_t>(std::lrint(v * 32767));
        for (int c = 0; c < soundChannels; ++c) {
            block[size_t(i * soundChannels + c) * 2] = uint8_t(s & 0xFF);
            block[size_t(i * soundChannels + c) * 2 + 1] = uint8_t((uint16_t(s) >> 8) & 0xFF);
        }
    }
}

double Goertzel(const float* x, int n, double f)
{
    double w = 2 * std::cos(2 * M_PI * f / soundRate), s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        double s0 = x[i] + w * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - w * s1 * s2;
}

// ---- the run ----

struct Fed {
    int64_t samples = 0;
    size_t frames = 0;
    // How far behind its moment each picture and block was handed over (a busy machine).
    std::vector<float> frameLateMs, blockLateMs;
    double videoLateMaxMs = 0, audioLateMaxMs = 0;  // how far behind its moment the feeder handed over
    std::string status;                              // the status line's texts
};

std::vector<uint8_t> Capture(const Schedule& s, int seconds, Plan& plan, Fed& fed)
{
    LoadedPlugin engine("castcore.so");
    if (!engine.Loaded()) {
        std::fprintf(stderr, "castcore.so: %s\n", engine.Error().c_str());
        return {};
    }
    TestStream stream;
    WAVEFORMATEX format;
    // The record is filled afresh; the stream's reporter stays its status line.
    CErrorHandler* reporter = stream.params.errorHandler;
    benchkit::FillPullRecord(stream.params, format,
                             {.width = kWidth, .height = kHeight, .frameRate = s.statedFps, .keyFrameInterval = 60,
                              .videoBitRate = 600000, .videoCodec = 1, .audioBitRate = 128000,
                              .audioCodec = s.audioCodec, .haveAudio = true});
    StreamParams& p = stream.params;
    p.errorHandler = reporter;
    stream.SetAudioFormat(soundChannels, soundRate);
    p.audioFormat = &stream.format;
    engine.Open(&p);
    int32_t blockBytes = LoadShared(p.audioBlockBytes);
    const bool serves = LoadShared(p.status) == 1 && p.engine && blockBytes > 0;
    auto statusText = [&] {
        std::string all;
        for (const std::string& t : stream.status.Texts())
            all += (all.empty() ? "" : " | ") + t;
        return all;
    };
    auto connect = [&] {
        SOCKET fd = ConnectTcp(inet_addr("127.0.0.1"), uint16_t(p.port), 2000);
        const char request[] = "GET /stream.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (fd != INVALID_SOCKET)
            SendWhole(fd, request, sizeof request - 1);
        return fd;
    };
    SOCKET viewer = serves && s.viewerAtS <= 0 ? connect() : INVALID_SOCKET;
    if (!serves || (s.viewerAtS <= 0 && viewer == INVALID_SOCKET)) {
        fed.status = statusText();
        std::printf("the engine does not serve (status %d, block %d bytes): \"%s\"\n", LoadShared(p.status),
                    blockBytes, fed.status.c_str());
        stream.Stop({&engine});
        return {};
    }
    plan = MakePlan(s, seconds, blockBytes / (2 * soundChannels));
    INetworkCallback* sink = p.engine;
    std::chrono::steady_clock::time_point start;
    auto moment = [&](double at) { return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(at)); };
    auto lateMs = [&](double at) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - moment(at)).count();
    };
    // Reads until the engine ends the stream, through pauses of any length; once the engine is
    // stopped, a second without bytes ends it too. A late viewer connects at its moment.
    std::vector<uint8_t> bytes;
    std::atomic<bool> stopped{false}, started{false};
    std::thread reader([&] {
        if (viewer == INVALID_SOCKET) {
            while (!started)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_until(moment(s.viewerAtS));
            viewer = connect();
            if (viewer == INVALID_SOCKET)
                return;
        }
        SetReceiveTimeout(viewer, 1000);
        std::vector<uint8_t> piece(1 << 16);
        for (;;) {
            long n = ReceiveSome(viewer, piece.data(), piece.size());
            if (n > 0)
                bytes.insert(bytes.end(), piece.begin(), piece.begin() + n);
            else if (n == 0 || stopped || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
    });
    for (int i = 0; i < 400 && s.viewerAtS <= 0 && LoadShared(p.clientCount) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    fed.frameLateMs.assign(plan.frameAt.size(), 0);
    fed.blockLateMs.assign(plan.blockAt.size(), 0);
    start = std::chrono::steady_clock::now();
    started = true;
    std::thread video([&] {
        std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 3);
        for (size_t k = 0; k < plan.frameAt.size(); ++k) {
            if (plan.frameAt[k] == kNever)
                continue;
            std::this_thread::sleep_until(moment(plan.frameAt[k]));
            fed.frameLateMs[k] = float(lateMs(plan.frameAt[k]));
            fed.videoLateMaxMs = std::max(fed.videoLateMaxMs, double(fed.frameLateMs[k]));
            DrawFrame(frame, int64_t(k));
            sink->OnVideoFrame(frame.data(), int(frame.size()));
            ++fed.frames;
        }
    });
    std::thread audio([&] {
        std::vector<uint8_t> block(static_cast<size_t>(blockBytes));
        size_t nextBeep = 0;
        for (size_t j = 0; j < plan.blockAt.size(); ++j) {
            if (plan.blockAt[j] == kNever)
                continue;
            std::this_thread::sleep_until(moment(plan.blockAt[j]));
            fed.blockLateMs[j] = float(lateMs(plan.blockAt[j]));
            fed.audioLateMaxMs = std::max(fed.audioLateMaxMs, double(fed.blockLateMs[j]));
            FillBlock(block, int64_t(j) * plan.blockSamples, plan.beeps, nextBeep);
            sink->OnAudioBlock(block.data(), int(block.size()));
            // A late viewer is sent only what comes after it joined.
            if (plan.blockAt[j] >= s.viewerAtS)
                fed.samples += plan.blockSamples;
        }
    });
    video.join();
    audio.join();
    // What the encoders still hold reaches the viewer before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fed.status = statusText();
    stream.Stop({&engine});
    stopped = true;
    reader.join();
    if (viewer != INVALID_SOCKET)
        CloseSocket(viewer);
    return flvparse::SplitHttp(bytes).body;
}

// ---- the analysis ----

struct Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ~Decoder()
    {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    bool Open(AVCodecID id, const std::vector<uint8_t>& config)
    {
        const AVCodec* codec = avcodec_find_decoder(id);
        context = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!context)
            return false;
        if (!config.empty()) {
            context->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(context->extradata, config.data(), config.size());
            context->extradata_size = int(config.size());
        }
        context->pkt_timebase = AVRational{1, 1000};
        return avcodec_open2(context, codec, nullptr) == 0;
    }
    // Sends data stamped pts (or the end when data is empty); each frame that comes out goes to take.
    template <class F>
    void Decode(const std::vector<uint8_t>* data, int64_t pts, F take)
    {
        int sent;
        if (data) {
            av_packet_unref(packet);
            if (av_new_packet(packet, int(data->size())) < 0)
                return;
            std::memcpy(packet->data, data->data(), data->size());
            packet->pts = packet->dts = pts;
            sent = avcodec_send_packet(context, packet);
        } else {
            sent = avcodec_send_packet(context, nullptr);
        }
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return;
        while (avcodec_receive_frame(context, frame) == 0) {
            take(frame);
            av_frame_unref(frame);
        }
    }
};

struct Point {
    int number;
    double atS;
    int64_t picture;  // its picture's index
    double pictureMs, soundMs;
    double offsetMs;
    int64_t shift;    // where its onset came in the decoded sound less where it was fed
    bool estimated;   // the beep's own picture was left out: placed from its nearest neighbour
    bool feederLate = false;  // its picture or sound was handed over late by the feeder itself
};

// A beep whose picture or sound the feeder handed over more than this late measured the machine, not
// the engine: it is told apart and left out of the figures.
constexpr float kFeederLateMs = 20;

struct Result {
    size_t videoTags = 0, audioTags = 0, videoNotRising = 0, audioNotRising = 0;
    int64_t firstAudioStepMs = INT64_MAX;  // the least step between the first few sound stamps
    int64_t decodedSamples = 0;
    size_t framesRead = 0, framesUnreadable = 0;
    std::vector<Point> points;
    size_t beepsHeard = 0, beepsUnread = 0;
    std::string error;
};

// Stamps as 64-bit milliseconds, FLV's 32-bit times followed across a wrap.
struct Unwrap {
    bool started = false;
    uint32_t last = 0;
    int64_t base = 0;
    int64_t operator()(uint32_t t)
    {
        if (started && t < last && last - t > 0x80000000u)
            base += int64_t(1) << 32;
        started = true;
        last = t;
        return base + t;
    }
};

Result Analyse(const std::vector<uint8_t>& flv, const Schedule& s, const Plan& plan)
{
    Result r;
    flvparse::Stream stream = flvparse::Parse(flv);
    if (!stream.hasHead || stream.tags.empty()) {
        r.error = "no FLV came (" + std::to_string(flv.size()) + " bytes) " + stream.error;
        return r;
    }
    Decoder video, audio;
    bool videoOpen = false, audioOpen = false;
    std::map<int64_t, int64_t> frameStamp;  // picture index -> its stamp
    struct Piece {
        int64_t pts;
        int64_t first;  // its first sample in `sound`
        int64_t count;
    };
    std::vector<Piece> pieces;
    std::vector<float> sound;  // the first channel of everything decoded
    Unwrap videoTime, audioTime;
    int64_t lastVideo = INT64_MIN, lastAudio = INT64_MIN;

    auto takePicture = [&](AVFrame* f) {
        int64_t index = ReadFrame(f->data[0], f->linesize[0]);
        if (index < 0) {
            ++r.framesUnreadable;
            return;
        }
        ++r.framesRead;
        frameStamp.emplace(index, f->pts);
    };
    auto takeSound = [&](AVFrame* f) {
        pieces.push_back({f->pts, int64_t(sound.size()), f->nb_samples});
        r.decodedSamples += f->nb_samples;
        for (int i = 0; i < f->nb_samples; ++i) {
            float v = 0;
            switch (f->format) {
            case AV_SAMPLE_FMT_FLTP:
            case AV_SAMPLE_FMT_FLT:
                v = reinterpret_cast<const float*>(f->data[0])[f->format == AV_SAMPLE_FMT_FLT ? i * soundChannels : i];
                break;
            case AV_SAMPLE_FMT_S16P:
            case AV_SAMPLE_FMT_S16:
                v = reinterpret_cast<const int16_t*>(f->data[0])[f->format == AV_SAMPLE_FMT_S16 ? i * soundChannels : i] /
                    32768.0f;
                break;
            default:
                break;
            }
            sound.push_back(v);
        }
    };

    for (const flvparse::Tag& tag : stream.tags) {
        if (tag.IsVideo()) {
            int64_t t = videoTime(tag.Time());
            if (tag.IsAvcSequenceHeader()) {
                videoOpen = video.Open(AV_CODEC_ID_H264, tag.Payload());
                continue;
            }
            if (!tag.IsMediaFrame() || tag.body.size() < 5)
                continue;
            ++r.videoTags;
            if (lastVideo != INT64_MIN && t <= lastVideo)
                ++r.videoNotRising;
            lastVideo = t;
            // CompositionTime: a signed 24-bit count after AVCPacketType.
            int32_t composition = int32_t(flvparse::Be24(tag.body.data() + 2) << 8) >> 8;
            std::vector<uint8_t> payload = tag.Payload();
            if (videoOpen)
                video.Decode(&payload, t + composition, takePicture);
        } else if (tag.IsAudio()) {
            int64_t t = audioTime(tag.Time());
            bool aac = (tag.FirstByte() >> 4) == flv::kSoundFormatAac;
            if (tag.IsAacSequenceHeader()) {
                audioOpen = audio.Open(AV_CODEC_ID_AAC, tag.Payload());
                continue;
            }
            if (!aac && !audioOpen)
                audioOpen = audio.Open(AV_CODEC_ID_MP3, {});
            ++r.audioTags;
            if (lastAudio != INT64_MIN && t <= lastAudio)
                ++r.audioNotRising;
            if (lastAudio != INT64_MIN && r.audioTags <= 6)
                r.firstAudioStepMs = std::min(r.firstAudioStepMs, t - lastAudio);
            lastAudio = t;
            std::vector<uint8_t> payload = tag.Payload();
            if (audioOpen)
                audio.Decode(&payload, t, takeSound);
        }
    }
    if (videoOpen)
        video.Decode(nullptr, 0, takePicture);
    if (audioOpen)
        audio.Decode(nullptr, 0, takeSound);

    // Onsets: the first sample above a third of the beep's height after 300 ms of quiet.
    const float threshold = float(kBeepAmplitude / 3);
    const int64_t quiet = soundRate * 3 / 10;
    int64_t lastLoud = -quiet - 1;
    std::map<int, const Beep*> byNumber;
    for (const Beep& b : plan.beeps)
        byNumber[b.number] = &b;
    for (int64_t i = 0; i < int64_t(sound.size()); ++i) {
        if (std::fabs(sound[size_t(i)]) < threshold)
            continue;
        bool onset = i - lastLoud > quiet;
        lastLoud = i;
        if (!onset || i + BeepSamples() > int64_t(sound.size()))
            continue;
        ++r.beepsHeard;
        int number = 0;
        bool clear = true;
        for (int bit = 0; bit < kNumberBits; ++bit) {
            const float* slot = sound.data() + i + MarkSamples() + bit * SlotSamples() + SlotSamples() / 8;
            double one = Goertzel(slot, SlotSamples() * 3 / 4, 2000), zero = Goertzel(slot, SlotSamples() * 3 / 4, 3000);
            clear = clear && (one > 4 * zero || zero > 4 * one);
            number = (number << 1) | (one > zero ? 1 : 0);
        }
        auto beep = byNumber.find(number);
        if (!clear || beep == byNumber.end()) {
            ++r.beepsUnread;
            continue;
        }
        auto piece = std::upper_bound(pieces.begin(), pieces.end(), i,
                                      [](int64_t at, const Piece& p) { return at < p.first; }) - 1;
        double soundMs = double(piece->pts) + double(i - piece->first) * 1000.0 / soundRate;
        // The beep's picture, or its nearest neighbour moved by the frames between at the real pace.
        const int64_t k = beep->second->frame;
        auto after = frameStamp.lower_bound(k);
        auto nearest = after;
        if (after == frameStamp.end() || (after != frameStamp.begin() && after->first != k &&
                                          k - std::prev(after)->first < after->first - k))
            nearest = std::prev(after);
        if (nearest == frameStamp.end() || std::llabs(nearest->first - k) > 10)
            continue;
        double pictureMs = double(nearest->second) - double(nearest->first - k) * 1000.0 / s.fps;
        r.points.push_back({number, beep->second->atS, k, pictureMs, soundMs, pictureMs - soundMs,
                            i - beep->second->sample + beep->second->lostBefore, nearest->first != k});
    }
    return r;
}

// From kJudgeFromS on.
testkit::Spread Summarise(const std::vector<Point>& points)
{
    std::vector<double> seconds, values;
    for (const Point& p : points) {
        if (p.atS < kJudgeFromS || p.feederLate)
            continue;
        seconds.push_back(p.atS);
        values.push_back(p.offsetMs);
    }
    return testkit::SpreadOf(seconds, values);
}

std::string FfmpegSays(const std::string& path)
{
    std::string out;
    std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

int Run(const Schedule& s, int seconds, const std::string& folder)
{
    std::printf("schedule %s: %s; %d s\n", s.name, s.what, seconds);
    benchkit::PrintMachine("start");
    Plan plan;
    Fed fed;
    std::vector<uint8_t> flv = Capture(s, seconds, plan, fed);
    benchkit::PrintMachine("end");
    std::printf("status line: \"%s\"\n", fed.status.c_str());
    // A rate no encoder takes: not crashing and saying so is the point; the stream is shown for what it is.
    const bool reported = !fed.status.empty();
    if (s.refusal && flv.empty()) {
        std::printf("RESULT %s %s (no crash, %s, no stream)\n", s.name, reported ? "PASS" : "FAIL",
                    reported ? "a status line" : "no status line");
        return reported ? 0 : 2;
    }
    if (flv.empty()) {
        std::printf("RESULT %s FAIL nothing captured\n", s.name);
        return 2;
    }
    const std::string capture = folder + "/" + s.name + ".flv";
    flvparse::WriteFile(capture, flv);
    std::string said = FfmpegSays(capture);
    size_t lines = size_t(std::count(said.begin(), said.end(), '\n'));

    Result r = Analyse(flv, s, plan);
    if (!r.error.empty()) {
        std::printf("RESULT %s FAIL %s\n", s.name, r.error.c_str());
        return 2;
    }
    size_t feederLate = 0;
    for (Point& point : r.points) {
        const Beep* beep = nullptr;
        for (const Beep& b : plan.beeps)
            beep = b.number == point.number ? &b : beep;
        const size_t block = beep ? size_t(beep->sample / plan.blockSamples) : 0;
        point.feederLate = (size_t(point.picture) < fed.frameLateMs.size() && fed.frameLateMs[size_t(point.picture)] > kFeederLateMs) ||
                           (block < fed.blockLateMs.size() && fed.blockLateMs[block] > kFeederLateMs);
        feederLate += point.feederLate;
    }
    if (FILE* csv = std::fopen((folder + "/" + s.name + ".csv").c_str(), "w")) {
        std::fprintf(csv, "beep,at_s,picture,picture_ms,sound_ms,picture_minus_sound_ms,estimated,feeder_late\n");
        for (const Point& p : r.points)
            std::fprintf(csv, "%d,%.3f,%lld,%.1f,%.1f,%.1f,%d,%d\n", p.number, p.atS, (long long)p.picture, p.pictureMs,
                         p.soundMs, p.offsetMs, p.estimated ? 1 : 0, p.feederLate ? 1 : 0);
        std::fclose(csv);
    }
    testkit::Spread f = Summarise(r.points);
    size_t estimated = size_t(std::count_if(r.points.begin(), r.points.end(), [](const Point& p) { return p.estimated; }));
    // AAC 1024 samples a frame; MP3 1152 from 32 kHz up, 576 below.
    const int64_t codecFrame = s.audioCodec ? 1024 : (soundRate >= 32000 ? 1152 : 576);
    // Sound lost (or doubled) between two beeps moves the later one's onset in the decoded sound
    // against where it was fed, by a block at least; a few samples (more at low rates, where the
    // codec's narrow band blurs the onset: 20 with AAC at 11025 Hz) are the onset's own uncertainty.
    const int64_t onsetBlur = std::max<int64_t>(4, codecFrame / 32);
    const int64_t movedSamples = r.points.empty() ? 0 : r.points.back().shift - r.points.front().shift;
    // In all: the encoder's priming comes out as sound of its own, and at the stop its last frames
    // may still be inside it.
    const int64_t missing = fed.samples - r.decodedSamples;
    // (A late viewer's first sound depends on when it joined: only the distance between beeps counts.)
    // AAC holds up to three frames; LAME its delay and the frames its bit reservoir has not let out
    // yet, up to five frames of 1152 samples' worth at any rate.
    const int64_t heldMax = s.audioCodec ? 3 * 1024 : 5 * 1152;
    const bool lost = std::llabs(movedSamples) > onsetBlur ||
                      (s.viewerAtS <= 0 && (missing > heldMax || missing < -codecFrame));
    // Pictures left out: of those handed over, those that never came as a tag.
    const double leftOutPercent =
        fed.frames > 0 ? 100.0 * (double(fed.frames) - double(r.videoTags)) / double(fed.frames) : 0;
    std::printf("video tags %zu (pictures read %zu, unreadable %zu, fed %zu), audio tags %zu\n", r.videoTags,
                r.framesRead, r.framesUnreadable, plan.frameAt.size(), r.audioTags);
    std::printf("stamps not rising: video %zu, audio %zu; pictures handed over %zu, left out %.2f%%\n",
                r.videoNotRising, r.audioNotRising, fed.frames, leftOutPercent);
    std::printf("least step between the first sound stamps: %lld ms (a frame is %.1f ms)\n",
                (long long)r.firstAudioStepMs, double(codecFrame) * 1000 / soundRate);
    std::printf("samples fed %lld, decoded %lld (difference %lld = %.2f codec frames); from the first beep to the "
                "last the sound moved %lld samples\n",
                (long long)fed.samples, (long long)r.decodedSamples, (long long)missing,
                double(missing) / double(codecFrame), (long long)movedSamples);
    std::printf("beeps planned %zu, heard %zu, unread %zu, measured %zu (%zu from a neighbouring picture, %zu left "
                "out: the feeder handed their picture or sound over more than %.0f ms late)\n",
                plan.beeps.size(), r.beepsHeard, r.beepsUnread, r.points.size(), estimated, feederLate,
                double(kFeederLateMs));
    std::printf("feeder behind its moments at most: video %.1f ms, audio %.1f ms\n", fed.videoLateMaxMs,
                fed.audioLateMaxMs);
    std::printf("ffmpeg -v error: %zu line(s)%s%s\n", lines, lines ? "; first: " : "",
                said.substr(0, said.find('\n')).c_str());
    std::printf("picture minus sound from %.0f s: min %+.0f ms, max %+.0f ms, median %+.0f ms, trend %+.1f ms/min "
                "(%zu beeps)\n",
                kJudgeFromS, f.min, f.max, f.median, f.trend, f.n);

    std::string reasons;
    auto fail = [&](bool bad, const std::string& why) {
        if (bad)
            reasons += (reasons.empty() ? "" : ", ") + why;
    };
    if (s.refusal) {
        fail(!reported, "no status line");
        std::printf("TABLE | %s | no crash; status line \"%s\"; streamed: %+.0f … %+.0f | %+.0f | %+.1f | | %zu | %zu/%zu | "
                    "%lld / %lld | %s |\n",
                    s.name, fed.status.c_str(), f.min, f.max, f.median, f.trend, lines, r.videoNotRising,
                    r.audioNotRising, (long long)movedSamples, (long long)missing, reasons.empty() ? "PASS" : "FAIL");
        std::printf("RESULT %s %s (no crash%s)\n", s.name, reasons.empty() ? "PASS" : "FAIL",
                    reported ? ", a status line" : ", no status line");
        return reasons.empty() ? 0 : 2;
    }
    fail(f.n == 0 || f.n + 2 + feederLate < plan.beeps.size(), "beeps missing");
    fail(f.min < -kBoundMs || f.max > kBoundMs, "outside +-45 ms");
    fail(std::fabs(f.trend) >= kTrendBound, "trend");
    fail(lines > 0, "ffmpeg lines");
    fail(r.videoNotRising + r.audioNotRising > 0, "stamps not rising");
    fail(lost, "samples lost");
    fail(std::fabs(f.median) > s.medianBoundMs, "median outside bound");
    if (s.viewerAtS <= 0)
        fail(leftOutPercent > s.leftOutBoundPercent, "pictures left out");
    // A viewer's first sound frames crowded onto its first milliseconds. (Sound that starts late and
    // then comes at once crowds by design: none of it is placed after it came.)
    if (s.burstMs <= 0 && s.lateMs <= 0)
        fail(double(r.firstAudioStepMs) < double(codecFrame) * 1000 / soundRate / 2, "first sound stamps crowd");
    // A feeder that could not keep its moments measured the machine, not the engine.
    if (fed.videoLateMaxMs > 20 || fed.audioLateMaxMs > 20)
        std::printf("warning: the feeder fell behind its schedule (a busy machine)\n");
    std::printf("TABLE | %s | %+.0f … %+.0f | %+.0f | %+.1f | %.2f%% | %zu | %zu/%zu | %lld / %lld | %s |\n", s.name,
                f.min, f.max, f.median, f.trend, leftOutPercent, lines, r.videoNotRising, r.audioNotRising,
                (long long)movedSamples, (long long)missing, reasons.empty() ? "PASS" : "FAIL");
    std::printf("RESULT %s %s%s%s\n", s.name, reasons.empty() ? "PASS" : "FAIL", reasons.empty() ? "" : " ",
                reasons.c_str());
    return reasons.empty() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_ERROR);
    if (argc < 2 || std::string(argv[1]) == "list") {
        std::printf("castcore_avsync_feeder SCHEDULE [seconds] [folder]; schedules (full duration):\n");
        for (const Schedule& s : kSchedules)
            std::printf("  %-14s %4d s  %s\n", s.name, s.seconds, s.what);
        return argc < 2 ? 1 : 0;
    }
    const Schedule* s = FindSchedule(argv[1]);
    if (!s) {
        std::fprintf(stderr, "no schedule %s (castcore_avsync_feeder list)\n", argv[1]);
        return 1;
    }
    int seconds = argc > 2 ? std::atoi(argv[2]) : 0;
    if (seconds <= 0)
        seconds = s->seconds;
    soundRate = s->sampleRate;
    soundChannels = s->channels;
    std::string folder = argc > 3 ? argv[3] : ".";
    std::filesystem::create_directories(folder);
    return Run(*s, seconds, folder);
}
