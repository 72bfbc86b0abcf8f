// The stream's time line under the timings real sources have: each schedule makes frames and sound
// on a source clock and hands them over late, early, in bursts or not at all for a while; sync is
// judged by content, as a viewer sees it: the stamp of the frame made at time t against the stamp of
// the sound sample made at the same t, through a receiver's clock.
#include "client.h"
#include "flvparse.h"
#include "runprocess.h"
#include "testkit.h"
#include "timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Handing = std::function<double(double madeMs)>;

// Whether a reader that counts time in frames of rate from the stream's first stamp, rounding to the
// nearest frame, puts a frame at ms in a frame after the one at lastMs, however it rounds an edge.
bool OwnFrame(const ReceiverTimeline& receiver, int64_t lastMs, int64_t ms, int32_t rate)
{
    const int64_t lastFrameUp = ((lastMs - receiver.firstMs) * rate + 500) / 1000;
    const int64_t frameDown = ((ms - receiver.firstMs) * rate + 499) / 1000;
    return frameDown > lastFrameUp;
}

struct Schedule {
    const char* name;
    double fps;             // the rate frames are made at
    int32_t statedFps;      // the rate the source tells
    uint32_t samples;       // one sound block (one codec frame)
    uint32_t rate;
    double soundSpeed;      // the sound card's clock against the engine's
    int64_t seconds;
    // When a frame or a block (its first sample) made at madeMs is handed over; the engine never sees
    // one stream out of order.
    Handing videoHanded;
    Handing audioHanded;
    double pauseAtMs = 0;   // the source stops there for pauseMs
    double pauseMs = 0;
    int64_t receiverAgeMs = 1500;  // how long before the first frame the receiver connected
    // Source times (ms) from which a disturbance lasts: moments up to a second after its end are not
    // judged.
    std::vector<std::pair<double, double>> disturbances = {};
    double medianBoundMs = 20;
    double leftOutPercentBound = 100;  // of the frames handed over
};

// A handing that says a frame or block is never handed over (lost at the source).
constexpr double kLost = -1;

double AsMade(double ms) { return ms; }

// Everything held back for stallMs from every periodMs (from phaseMs on) handed over at the stall's end.
Handing Stalls(double periodMs, double stallMs, double phaseMs)
{
    return [=](double t) {
        if (t < phaseMs)
            return t;
        double into = std::fmod(t - phaseMs, periodMs);
        return into < stallMs ? t - into + stallMs : t;
    };
}

// Held back and handed over at the end of each burstMs.
Handing Bursts(double burstMs)
{
    return [=](double t) { return (std::floor(t / burstMs) + 1) * burstMs; };
}

// Lost from startMs on for lostMs in every periodMs; the rest as made.
Handing Losses(double periodMs, double lostMs, double startMs)
{
    return [=](double t) {
        return t >= startMs && std::fmod(t - startMs, periodMs) < lostMs ? kLost : t;
    };
}

// Every periodMs from startMs, an interval of lengthMs: the disturbances of a periodic schedule.
std::vector<std::pair<double, double>> Every(double periodMs, double lengthMs, double startMs, double endS)
{
    std::vector<std::pair<double, double>> out;
    for (double t = startMs; t < endS * 1000; t += periodMs)
        out.emplace_back(t, t + lengthMs);
    return out;
}

struct Result {
    std::vector<double> atSeconds, offsetMs;  // picture minus sound of each moment compared
    double trendMsPerMinute = 0;
    int64_t framesIn = 0, framesOut = 0, blocks = 0;
};

// The stamp a receiver gives each frame and each block, and the offsets of the moments every 2 s. A
// frame handed over late can only be placed when it came: the schedules' stalls and pauses fall
// between the moments compared.
Result RunSchedule(const Schedule& s)
{
    auto made = [&](double sourceMs) {
        return sourceMs >= s.pauseAtMs && s.pauseMs > 0 ? sourceMs + s.pauseMs : sourceMs;
    };
    struct Event {
        double handedMs;
        bool video;
        int64_t index;
    };
    std::vector<Event> events;
    const double endMs = double(s.seconds) * 1000;
    double last = 0;
    for (int64_t i = 0;; ++i) {
        double at = made(double(i) * 1000 / s.fps);
        if (at > endMs + s.pauseMs)
            break;
        double handed = s.videoHanded(at);
        if (handed == kLost)
            continue;
        last = std::max(last, handed);
        events.push_back({last, true, i});
    }
    const double blockMs = 1000.0 * s.samples / (s.rate * s.soundSpeed);
    last = 0;
    int64_t blocksMade = 0;
    for (int64_t b = 0;; ++b, ++blocksMade) {
        double at = made(double(b) * blockMs);
        if (at > endMs + s.pauseMs)
            break;
        double handed = s.audioHanded(at);
        if (handed == kLost)
            continue;
        last = std::max(last, handed);
        events.push_back({last, false, b});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.handedMs < b.handedMs; });

    // The engine's clock starts at an arbitrary point; the receiver connected a while before.
    const int64_t zeroUs = 123456789;
    const int64_t receiverUs = zeroUs - s.receiverAgeMs * 1000;
    VideoGrid grid;
    grid.SetRate(s.statedFps);
    AudioClock sound;
    ReceiverTimeline receiver;
    std::vector<int64_t> frameMs(events.size(), -1), blockUs(size_t(blocksMade), -1);
    Result r;
    uint32_t lastVideo = 0, lastAudio = 0;
    int64_t lastSlotUs = -1;
    const int64_t slotUs = 1000000 / std::min(s.statedFps, kMaxFrameRate);
    for (const Event& e : events) {
        int64_t clockUs = zeroUs + int64_t(e.handedMs * 1000);
        if (e.video) {
            ++r.framesIn;
            int64_t slot = 0;
            if (!grid.Place(clockUs, &slot))
                continue;
            int64_t atUs = grid.SlotUs(slot);
            // A slot apart at least, the grid's move to the settled phase included.
            EXPECT_GE(atUs - lastSlotUs, lastSlotUs < 0 ? 0 : slotUs) << "frame " << e.index << ": two in a slot";
            lastSlotUs = atUs;
            const int64_t lastMs = receiver.lastVideoMs;
            uint32_t ms = FlvTime(receiver.Video(atUs, receiverUs, StreamedFrameRate(s.statedFps)));
            EXPECT_TRUE(r.framesOut == 0 || int32_t(ms - lastVideo) > 0) << "frame " << e.index;
            if (lastMs >= 0) {
                EXPECT_TRUE(OwnFrame(receiver, lastMs, receiver.lastVideoMs, StreamedFrameRate(s.statedFps)))
                    << "frame " << e.index << " at " << receiver.lastVideoMs << " ms";
            }
            lastVideo = ms;
            frameMs[size_t(e.index)] = receiver.lastVideoMs;
            ++r.framesOut;
        } else {
            int64_t atUs = sound.Place(s.samples, s.rate, clockUs);
            uint32_t ms = FlvTime(receiver.Audio(atUs, receiverUs));
            EXPECT_TRUE(r.blocks == 0 || int32_t(ms - lastAudio) > 0) << "block " << e.index;
            lastAudio = ms;
            blockUs[size_t(e.index)] = atUs;
            ++r.blocks;
        }
    }
    // Moments every 2 s of the source's clock: a frame's, and the sample of the same moment.
    const int64_t framesEvery = std::llround(2 * s.fps);
    // One frame further on each time, so the moments fall on every phase of the grid.
    for (int64_t i = framesEvery; i < int64_t(frameMs.size()); i += framesEvery + 1) {
        if (frameMs[size_t(i)] < 0)
            continue;  // left out
        double sourceMs = double(i) * 1000 / s.fps;
        double sample = sourceMs / 1000 * s.rate * s.soundSpeed;
        size_t block = size_t(sample / s.samples);
        if (block >= blockUs.size())
            break;
        // From after the grid has moved to the frames' settled phase.
        bool disturbed = blockUs[block] < 0 || sourceMs < double(kGridMoveMs + 1000);
        for (const auto& [from, to] : s.disturbances)
            disturbed = disturbed || (sourceMs >= from && sourceMs < to + 1000);
        if (disturbed)
            continue;
        double soundUs = double(blockUs[block]) + (sample - double(block) * s.samples) * 1e6 / s.rate;
        double soundMs = (soundUs - double(receiverUs)) / 1000;
        r.atSeconds.push_back(sourceMs / 1000);
        r.offsetMs.push_back(double(frameMs[size_t(i)]) - soundMs);
    }
    r.trendMsPerMinute = testkit::SpreadOf(r.atSeconds, r.offsetMs).trend;
    return r;
}

// Jitter of up to ±ms, the same for every run.
Handing Jitter(double ms)
{
    return [ms](double t) {
        uint64_t x = uint64_t(t * 1000) * 6364136223846793005ULL + 1442695040888963407ULL;
        return t + (double((x >> 33) % 2001) / 1000 - 1) * ms;
    };
}

}  // namespace

// Every schedule: from 3 s after the start (and a second after each disturbance) to the end, picture
// minus sound within ±45 ms, its median within ±20 ms, and no trend over 3 ms a minute; every stamp rises, no two frames in one slot, every block is stamped.
TEST(StreamTimeline, PictureAndSoundStayInStepUnderEverySourceTiming)
{
    std::vector<Schedule> schedules = {
        {"30 fps, one 300 ms video stall", 30, 30, 1024, 44100, 1, 150, Stalls(1e9, 300, 21000), AsMade},
        {"25 fps, a 300 ms video stall 140 ms before a moment", 25, 25, 1024, 44100, 1, 150, Stalls(1e9, 300, 22000),
         AsMade},
        {"23.976 fps, sound in 400 ms bursts", 23.976, 24, 1024, 44100, 1, 150, AsMade, Bursts(400)},
        {"23.976 fps, sound in 500 ms bursts", 23.976, 24, 1024, 44100, 1, 150, AsMade, Bursts(500)},
        {"sound 300 ms late, its first 300 ms at once", 30, 30, 1024, 44100, 1, 150, AsMade,
         [](double t) { return std::max(t, 300.0); }},
        {"states 25, delivers 30", 30, 25, 1024, 44100, 1, 150, AsMade, AsMade},
        {"59.94 fps, ±8 ms jitter, a 300 ms stall every 10 s", 59.94, 60, 1024, 48000, 1, 150,
         [](double t) { return Stalls(10000, 300, 5000)(Jitter(8)(t)); }, Stalls(10000, 300, 5000)},
        {"30.03 fps stated as 30", 30.03, 30, 1024, 44100, 1, 180, AsMade, AsMade},
        {"steady 29.97 fps, AAC", 29.97, 30, 1024, 44100, 1, 150, AsMade, AsMade},
        {"steady 29.97 fps, MP3", 29.97, 30, 1152, 44100, 1, 150, AsMade, AsMade},
        {"sound 0.5% fast", 30, 30, 1024, 48000, 1.005, 600, AsMade, AsMade},
        {"sound 0.5% slow", 30, 30, 1024, 48000, 0.995, 600, AsMade, AsMade},
        {"sound 0.5% slow in 400 ms bursts", 25, 25, 1152, 44100, 0.995, 600, AsMade, Bursts(400)},
        {"a 30 s pause", 30, 30, 1024, 44100, 1, 150, AsMade, AsMade, 61000, 30000},
        {"a receiver's clock past 2^32 ms", 25, 25, 1024, 44100, 1, 120, AsMade, AsMade, 0, 0,
         (int64_t(1) << 32) - 60000},
    };
    // The longer disturbances of a busy desktop. Sound held back keeps its place however long; sound
    // lost is put at its place again within a second.
    for (double heldMs : {1100.0, 2000.0, 5000.0})
        schedules.push_back({.name = "sound held back, then at once", .fps = 30, .statedFps = 30, .samples = 1024,
                             .rate = 48000, .soundSpeed = 1, .seconds = 150, .videoHanded = AsMade,
                             .audioHanded = Stalls(20000, heldMs, 10300),
                             .disturbances = Every(20000, heldMs, 10300, 150)});
    schedules.push_back({.name = "the whole system stalls 2 s every 60 s", .fps = 30, .statedFps = 30,
                         .samples = 1024, .rate = 48000, .soundSpeed = 1, .seconds = 1200,
                         .videoHanded = Losses(60000, 2000, 30300), .audioHanded = Stalls(60000, 2000, 30300),
                         .disturbances = Every(60000, 2000, 30300, 1200)});
    schedules.push_back({.name = "sound in 1.5 s bursts", .fps = 30, .statedFps = 30, .samples = 1024,
                         .rate = 48000, .soundSpeed = 1, .seconds = 150, .videoHanded = AsMade,
                         .audioHanded = Bursts(1500)});
    schedules.push_back({.name = "0.9 s of sound lost every 30 s", .fps = 30, .statedFps = 30, .samples = 1024,
                         .rate = 48000, .soundSpeed = 1, .seconds = 150, .videoHanded = AsMade,
                         .audioHanded = Losses(30000, 900, 15300), .disturbances = Every(30000, 900, 15300, 150)});
    schedules.push_back({.name = "the sound clock 2% slow", .fps = 30, .statedFps = 30, .samples = 1024,
                         .rate = 48000, .soundSpeed = 0.98, .seconds = 600, .videoHanded = AsMade,
                         .audioHanded = AsMade, .medianBoundMs = 45});
    for (uint32_t samples : {1024u, 576u})
        schedules.push_back({.name = samples == 1024 ? "11025 Hz, AAC" : "11025 Hz, MP3", .fps = 30, .statedFps = 30,
                             .samples = samples, .rate = 11025, .soundSpeed = 1, .seconds = 150,
                             .videoHanded = AsMade, .audioHanded = AsMade});
    // Frames left out only when more come than the rate has slots.
    schedules.push_back({.name = "30 fps, ±15 ms jitter", .fps = 30, .statedFps = 30, .samples = 1024,
                         .rate = 48000, .soundSpeed = 1, .seconds = 150, .videoHanded = Jitter(15),
                         .audioHanded = AsMade, .leftOutPercentBound = 1});
    // Beyond half a frame interval: the soonest frames, which the grid follows, come 20 ms early.
    schedules.push_back({.name = "30 fps, ±20 ms jitter", .fps = 30, .statedFps = 30, .samples = 1024,
                         .rate = 48000, .soundSpeed = 1, .seconds = 150, .videoHanded = Jitter(20),
                         .audioHanded = AsMade, .medianBoundMs = 25});
    schedules.push_back({.name = "59.94 fps stated as 60, ±8 ms jitter", .fps = 59.94, .statedFps = 60,
                         .samples = 1024, .rate = 48000, .soundSpeed = 1, .seconds = 150, .videoHanded = Jitter(8),
                         .audioHanded = AsMade, .leftOutPercentBound = 1});
    schedules.push_back({.name = "steady at its own rate", .fps = 30, .statedFps = 30, .samples = 1024,
                         .rate = 48000, .soundSpeed = 1, .seconds = 150, .videoHanded = AsMade,
                         .audioHanded = AsMade, .leftOutPercentBound = 0});
    for (const Schedule& s : schedules) {
        SCOPED_TRACE(s.name);
        Result r = RunSchedule(s);
        ASSERT_GE(r.offsetMs.size(), size_t(s.seconds / 3));
        double worst = 0;
        for (size_t k = 0; k < r.offsetMs.size(); ++k) {
            if (r.atSeconds[k] < 2)
                continue;
            EXPECT_LE(std::abs(r.offsetMs[k]), 45) << "at " << r.atSeconds[k] << " s";
            worst = std::max(worst, std::abs(r.offsetMs[k]));
        }
        EXPECT_LT(std::abs(r.trendMsPerMinute), 3);
        EXPECT_LE(std::abs(testkit::SpreadOf(r.atSeconds, r.offsetMs).median), s.medianBoundMs);
        // A source faster than it says comes out at its stated rate.
        EXPECT_LE(double(r.framesOut), double(s.statedFps) * double(s.seconds) + 2 * s.statedFps);
        EXPECT_LE(double(r.framesIn - r.framesOut), double(r.framesIn) * s.leftOutPercentBound / 100);
        RecordProperty(s.name, int(worst));
    }
}

// The median offset of a steady source is the grid's rounding only.
TEST(StreamTimeline, ASteadySourceIsInStepToTheMillisecond)
{
    for (uint32_t samples : {1024u, 1152u}) {
        Result r = RunSchedule({"steady 29.97 fps", 29.97, 30, samples, 44100, 1, 150, AsMade, AsMade});
        std::vector<double> sorted = r.offsetMs;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_FALSE(sorted.empty());
        EXPECT_LE(std::abs(sorted[sorted.size() / 2]), 17) << samples;
        EXPECT_EQ(r.framesOut, r.framesIn);
    }
}

// On a grid settled on a steady source and moved to it (three seconds of frames before the case's
// first): each frame in the latest slot at or before its hand-over, or the first free one after it;
// none more than a slot ahead of its hand-over, nor half a slot right after another frame pushed past
// its own slot.
TEST(VideoGrid, FramesTakeFreeSlotsAtOrAfterTheirHandOver)
{
    struct Case {
        const char* name;
        int32_t fps;
        std::vector<int64_t> clockMs;   // when each frame is handed over
        std::vector<int64_t> slotMs;    // the time of its slot, to the millisecond; -1: left out
    } cases[] = {
        {"steady", 25, {0, 40, 80, 120}, {0, 40, 80, 120}},
        {"two in one slot, then on time", 25, {0, 40, 45, 120}, {0, 40, 80, 120}},
        {"a burst of four after a stall", 25, {0, 160, 161, 162, 163, 240}, {0, 160, 200, -1, -1, 240}},
        {"a gap", 25, {0, 40, 500, 540}, {0, 40, 480, 520}},
        {"30 a second", 30, {0, 33, 67, 100, 101, 167}, {0, 33, 67, 100, 133, 167}},
        {"far too fast", 25, {0, 1, 2, 3, 4, 5, 41, 42, 80}, {0, 40, -1, -1, -1, -1, -1, -1, 80}},
        {"above the finest rate", 2000000, {0, 0, 1, 1, 2, 5}, {0, 1, -1, -1, 2, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoGrid grid;
        grid.SetRate(c.fps);
        int64_t slot = 0;
        const int32_t rate = std::min(c.fps, kMaxFrameRate);
        for (int64_t i = -3 * rate; i < 0; ++i)
            ASSERT_TRUE(grid.Place(i * 1000000 / rate, &slot));
        std::vector<int64_t> got;
        for (int64_t clock : c.clockMs) {
            got.push_back(grid.Place(clock * 1000, &slot) ? (grid.SlotUs(slot) + 500) / 1000 : -1);
        }
        EXPECT_EQ(got, c.slotMs);
    }
}

// A steady source whose first frame came late or early: the grid's move to where the frames settled
// leaves no two frames less than a slot apart, and costs a frame only when the first one came so late
// that the grid must move earlier by more than it is worth (the grid starts a quarter slot, 10 ms at
// most, before the first frame; a move earlier must gain 5 ms or an eighth of a slot).
TEST(VideoGrid, TheMoveToTheSettledPhaseLeavesNoFrameCloserThanASlot)
{
    struct Case {
        int32_t fps;
        int64_t firstLateUs;  // the first frame's hand-over against the others' cadence
        int64_t leftOut;
    } cases[] = {
        {30, 0, 0}, {30, 6000, 0}, {30, 12000, 0}, {30, 20000, 1}, {30, -5000, 0},
        {60, 0, 0}, {60, 5000, 0}, {60, 9000, 1}, {25, 14000, 0}, {25, 18000, 1}, {5, 14000, 0}, {5, 16000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, the first frame " << c.firstLateUs << " us late");
        VideoGrid grid;
        grid.SetRate(c.fps);
        const int64_t slotUs = 1000000 / c.fps;
        // Past the move: 2 s and 50 frames.
        const int64_t frames = std::max<int64_t>(5 * c.fps, 60);
        int64_t slot = 0, lastUs = 0, leftOut = 0;
        for (int64_t i = 0; i < frames; ++i) {
            const int64_t clockUs = i * 1000000 / c.fps + (i == 0 ? c.firstLateUs : 0);
            if (!grid.Place(clockUs, &slot)) {
                ++leftOut;
                continue;
            }
            if (i > 0) {
                ASSERT_GE(grid.SlotUs(slot) - lastUs, slotUs) << "frame " << i;
            }
            lastUs = grid.SlotUs(slot);
        }
        EXPECT_EQ(leftOut, c.leftOut);
        // Where the frames settled: each stamped at its hand-over, to the rounding of the grid; or as
        // early as an early first frame, which is among the soonest the grid follows.
        const double earlyUs = double(std::max<int64_t>(-c.firstLateUs, 0));
        EXPECT_NEAR(double(lastUs), double((frames - 1) * 1000000 / c.fps), double(slotUs) / 8 + 1 + earlyUs);
    }
}

// Hand-over jitter of up to half a frame interval, on a grid whose first frame came at either edge of
// it: once the grid has settled on the frames that came soonest, every frame keeps a slot of its own. A
// source that delivers more than its rate loses what it has no slots for, a rate change goes on from
// the last slot.
TEST(VideoGrid, JitterCostsNoFrameAndOnlyExtraFramesAreLeftOut)
{
    for (int32_t fps : {30, 60}) {
        const int64_t intervalUs = 1000000 / fps, halfUs = intervalUs / 2 - 100;
        for (int64_t firstUs : {-halfUs, halfUs}) {
            SCOPED_TRACE(testing::Message() << fps << " fps, the first frame " << firstUs << " us off");
            VideoGrid grid;
            grid.SetRate(fps);
            int64_t slot = 0, last = -1, leftOut = 0, leftOutSettled = 0;
            for (int64_t i = 0; i < 600; ++i) {
                // Alternately early and late by the whole half interval, from the third frame on.
                int64_t offUs = i == 0 ? firstUs : (i < 3 ? 0 : (i % 2 ? halfUs : -halfUs));
                int64_t clockUs = i * intervalUs + offUs;
                if (!grid.Place(clockUs, &slot)) {
                    ++leftOut;
                    leftOutSettled += clockUs > kGridMoveMs * 1000 + kSoonestWindowMs * 1000;
                    continue;
                }
                ASSERT_GT(slot, last);
                // Never further from its frame than the jitter and about half a slot.
                ASSERT_LE(std::abs(grid.SlotUs(slot) - i * intervalUs), 2 * halfUs + intervalUs / 2 + intervalUs / 16);
                last = slot;
            }
            // While the grid settles on the frames' phase and moves to it, it may give up a frame or
            // two; none after.
            EXPECT_LE(leftOut, 2);
            EXPECT_EQ(leftOutSettled, 0);
        }
    }

    // 30 frames a second into a grid of 25: 25 of them a second are kept.
    VideoGrid grid;
    grid.SetRate(25);
    int64_t slot = 0, kept = 0;
    for (int64_t i = 0; i < 30 * 60; ++i)
        kept += grid.Place(i * 1000000 / 30, &slot);
    EXPECT_NEAR(double(kept), 25.0 * 60, 25.0 * 60 * 0.01);

    // From 25 to 50 a second: the next slot is 20 ms after the last.
    const int64_t lastUs = grid.SlotUs(slot);
    grid.SetRate(50);
    ASSERT_TRUE(grid.Place(lastUs + 1000, &slot));
    EXPECT_EQ(grid.SlotUs(slot), lastUs + 20000);
}

namespace {

struct Block {
    int64_t clockMs;   // handed over
    int64_t expectMs;  // its first sample's time; -1: not checked
};

std::vector<int64_t> Place(AudioClock& clock, uint32_t samples, uint32_t rate, const std::vector<int64_t>& clockMs)
{
    std::vector<int64_t> out;
    for (int64_t ms : clockMs)
        out.push_back(clock.Place(samples, rate, ms * 1000));
    return out;
}

}  // namespace

// Sound by its samples, 10 ms blocks. Held back, it keeps its place however long and however fast it
// then comes; after a loss (it comes at real time, late), it is at its arrival again within a second;
// no block is placed after its arrival, so a late start crowds its first blocks and a source far too
// fast comes out at its arrivals.
TEST(AudioClock, HeldBackSoundKeepsItsPlaceAndLostSoundIsPlacedAgain)
{
    const uint32_t n = 441;  // 10 ms at 44.1 kHz
    struct Case {
        const char* name;
        std::function<int64_t(int64_t b)> handedMs;  // block b's hand-over
        std::function<int64_t(int64_t b)> placeMs;   // its expected time; -1: only rising
    } cases[] = {
        {"a 300 ms stall and its burst", [](int64_t b) { return b >= 100 && b < 130 ? 1300 : b * 10; },
         [](int64_t b) { return b * 10; }},
        {"held back 5 s, then at once", [](int64_t b) { return b >= 100 && b < 600 ? 6000 : b * 10; },
         [](int64_t b) { return b * 10; }},
        {"held back 2 s, then caught up at 1.5 times real time",
         [](int64_t b) { return b >= 100 && b < 700 ? 3000 + (b - 100) * 10 * 2 / 3 : b * 10; },
         [](int64_t b) { return b * 10; }},
        {"0.9 s lost", [](int64_t b) { return b < 100 ? b * 10 : b * 10 + 900; },
         [](int64_t b) { return b < 100 ? b * 10 : (b * 10 + 900 >= 1900 + 1000 ? b * 10 + 900 : -1); }},
        {"a 30 s pause", [](int64_t b) { return b < 100 ? b * 10 : b * 10 + 30000; },
         [](int64_t b) { return b < 100 ? b * 10 : (b * 10 + 30000 >= 31000 + 1000 ? b * 10 + 30000 : -1); }},
        {"0.9 s lost, the sound after it in a burst of 200 ms",
         [](int64_t b) { return b < 100 ? b * 10 : std::max<int64_t>(b * 10 + 900, 2100); },
         [](int64_t b) { return b < 100 ? b * 10 : (b * 10 + 900 >= 2100 + 1000 ? b * 10 + 900 : -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioClock clock;
        int64_t last = -1;
        for (int64_t b = 0; b < 1000; ++b) {
            int64_t atUs = clock.Place(n, 44100, c.handedMs(b) * 1000);
            ASSERT_GT(atUs, last) << "block " << b;
            last = atUs;
            if (c.placeMs(b) >= 0) {
                ASSERT_EQ(atUs, c.placeMs(b) * 1000) << "block " << b;
            }
        }
    }
    {
        SCOPED_TRACE("its first 300 ms at once, 300 ms late");
        AudioClock clock;
        std::vector<int64_t> handed;
        for (int64_t b = 0; b < 300; ++b)
            handed.push_back(std::max<int64_t>(b * 10, 300));
        auto got = Place(clock, n, 44100, handed);
        EXPECT_EQ(got[0], 300000);
        // None after its arrival: the first 300 ms crowd, the rest are at their place.
        for (size_t b = 1; b < got.size(); ++b) {
            ASSERT_GT(got[b], got[b - 1]) << "block " << b;
            ASSERT_LE(got[b], std::max<int64_t>(handed[b] * 1000, got[b - 1] + 1)) << "block " << b;
        }
        for (size_t b = 31; b < got.size(); ++b)
            ASSERT_EQ(got[b], int64_t(b) * 10000) << "block " << b;
    }
    {
        SCOPED_TRACE("a sound clock twice too fast");
        AudioClock clock;
        std::vector<int64_t> handed;
        for (int64_t b = 0; b < 2000; ++b)
            handed.push_back(b * 5);
        auto got = Place(clock, n, 44100, handed);
        for (size_t b = 1; b < got.size(); ++b) {
            ASSERT_GT(got[b], got[b - 1]);
            ASSERT_LE(got[b], handed[b] * 1000);
        }
    }
    {
        SCOPED_TRACE("a new rate, and blocks at one instant");
        AudioClock clock;
        auto got = Place(clock, 1152, 44100, {1000, 1000, 1000});
        std::vector<int64_t> more = Place(clock, 576, 22050, {1010, 1010});
        EXPECT_GT(got[2], got[1]);
        // The new rate's first block when it came; the next, at the same instant, a microsecond on.
        EXPECT_EQ(more[0], 1010000);
        EXPECT_EQ(more[1], 1010001);
    }
}

// A frame the encoder lets out later is timed by the block its first sample came in, also before the
// first block (the encoder's priming) and after a reopening.
TEST(SampleTimes, AnEncodedFrameIsTimedByItsFirstSample)
{
    SampleTimes times;
    EXPECT_EQ(times.At(0, 44100), 0);
    times.Add(0, 1000000);
    times.Add(1024, 1030000);  // leaned or late: the block's own time counts
    EXPECT_EQ(times.At(-1024, 44100), 1000000 - 1024 * 1000000LL / 44100);
    EXPECT_EQ(times.At(0, 44100), 1000000);
    EXPECT_EQ(times.At(1000, 44100), 1000000 + 1000 * 1000000LL / 44100);
    EXPECT_EQ(times.At(1024 + 441, 44100), 1040000);
    for (int64_t b = 2; b < 20; ++b)
        times.Add(b * 1024, 1030000 + (b - 1) * 23220);
    EXPECT_EQ(times.At(19 * 1024, 44100), 1030000 + 18 * 23220);
    times.Clear();
    times.Add(0, 5000000);
    EXPECT_EQ(times.At(-1105, 44100), 5000000 - 1105 * 1000000LL / 44100);
}

// A receiver counts the stream's times from when it connected, in whole milliseconds: nothing before
// its first stamp, each kind strictly rising; its FLV form wraps at 2^32 ms and not before. Sound from
// before its first tag is known as such.
TEST(ReceiverTimeline, CountsTheStreamsTimesFromTheReceiversStart)
{
    ReceiverTimeline r;
    const int64_t start = 50000000;
    EXPECT_EQ(r.Video(start + 40999, start, 0), 40);
    EXPECT_EQ(r.Audio(start - 23000, start), 40);  // before its first stamp: held there
    EXPECT_EQ(r.Audio(start + 30000, start), 41);
    EXPECT_EQ(r.Audio(start + 63000, start), 63);
    EXPECT_EQ(r.Video(start + 40999, start, 0), 41);  // never the same twice
    EXPECT_EQ(r.Video(start + 80500, start, 0), 80);

    // Sound from before a receiver's first tag, or before it connected while it has none, is not its.
    ReceiverTimeline fresh;
    EXPECT_TRUE(fresh.BeforeStart(start - 1, start));
    EXPECT_FALSE(fresh.BeforeStart(start, start));
    EXPECT_EQ(fresh.Video(start + 40999, start, 0), 40);
    EXPECT_TRUE(fresh.BeforeStart(start + 39999, start));
    EXPECT_FALSE(fresh.BeforeStart(start + 40000, start));

    for (int64_t mark : {int64_t(1) << 31, int64_t(1) << 32}) {
        SCOPED_TRACE(mark);
        ReceiverTimeline old;
        uint32_t last = 0;
        bool wrapped = false;
        for (int64_t ms = mark - 1000; ms < mark + 1000; ms += 40) {
            uint32_t stamp = FlvTime(old.Video((start + ms) * 1000, start * 1000, 0));
            if (ms > mark - 1000) {
                EXPECT_EQ(uint32_t(stamp - last), 40u);
                wrapped |= stamp < last;
            }
            last = stamp;
        }
        EXPECT_EQ(wrapped, mark == int64_t(1) << 32);
    }
}

namespace {

// A receiver's stamps for frames on a grid of rate whose first frame comes firstUs after the
// receiver's first stamp (sound at its start): frames frames and their stamps.
std::vector<int64_t> GridStamps(int32_t rate, int64_t firstUs, int frames, ReceiverTimeline* receiver)
{
    const int64_t start = 7000000000;
    receiver->Audio(start, start);
    std::vector<int64_t> stamps;
    for (int64_t n = 0; n < frames; ++n)
        stamps.push_back(receiver->Video(start + firstUs + n * 1000000 / rate, start, rate));
    return stamps;
}

}  // namespace

// Frames a slot apart, at any phase against the receiver's first stamp: a reader counting frames of
// the rate finds each in a frame of its own, and each stamp is its whole millisecond or up to two
// later.
TEST(ReceiverTimeline, FramesASlotApartAreFramesOfTheirOwnAtEveryPhase)
{
    for (int32_t rate : {24, 25, 30, 48, 50, 60, 90, 120, 144, 240}) {
        const int64_t slotUs = 1000000 / rate;
        for (int64_t firstUs = 0; firstUs < 2 * slotUs; firstUs += 97) {
            SCOPED_TRACE(testing::Message() << rate << " a second, the first frame at " << firstUs << " us");
            ReceiverTimeline receiver;
            std::vector<int64_t> stamps = GridStamps(rate, firstUs, 3 * rate, &receiver);
            for (size_t n = 0; n < stamps.size(); ++n) {
                const int64_t wholeMs = (firstUs + int64_t(n) * 1000000 / rate) / 1000;
                ASSERT_GE(stamps[n] - wholeMs, 0) << "frame " << n;
                ASSERT_LE(stamps[n] - wholeMs, 2) << "frame " << n;
                if (n > 0) {
                    ASSERT_TRUE(OwnFrame(receiver, stamps[n - 1], stamps[n], rate)) << "frame " << n;
                }
            }
        }
    }
}

// The same with ffmpeg as the reader: a 60 a second stream whose pictures come at every phase
// against its first sound, in half milliseconds, restamped as a receiver stamps it. ffmpeg has
// nothing to say of any.
TEST(ReceiverTimeline, FfmpegReadsSixtyFramesASecondQuietlyAtEveryPhase)
{
    runprocess::Scratch scratch("castcore-phase");
    ASSERT_FALSE(scratch.path.empty());
    const std::string made = scratch.path + "/made.flv";
    auto make = runprocess::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=64x48:rate=60:duration=1", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-bf", "0", "-c:a", "aac", made},
                                scratch.path);
    ASSERT_EQ(make.status, 0) << make.err;
    const std::vector<uint8_t> bytes = flvparse::ReadFile(made);
    const flvparse::Stream stream = flvparse::Parse(bytes);
    ASSERT_EQ(stream.error, "");

    constexpr int kPhases = 100;  // half milliseconds over 50 ms, three frames
    std::vector<std::string> said(kPhases);
    std::vector<std::thread> readers;
    const unsigned width = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < width; ++t) {
        readers.emplace_back([&, t] {
            for (int phase = int(t); phase < kPhases; phase += int(width)) {
                const int64_t start = 1000000, firstVideoUs = phase * 500;
                ReceiverTimeline receiver;
                std::vector<uint8_t> restamped = bytes;
                int64_t audio = 0, video = 0;
                for (const flvparse::Tag& tag : stream.tags) {
                    if (!tag.IsMediaFrame())
                        continue;
                    const int64_t ms = tag.IsAudio()
                                           ? receiver.Audio(start + audio++ * 1024 * 1000000 / 48000, start)
                                           : receiver.Video(start + firstVideoUs + video++ * 1000000 / 60, start, 60);
                    uint8_t* at = restamped.data() + tag.offset + 4;
                    at[0] = uint8_t(ms >> 16);
                    at[1] = uint8_t(ms >> 8);
                    at[2] = uint8_t(ms);
                    at[3] = uint8_t(ms >> 24);
                }
                const std::string dir = scratch.path + "/" + std::to_string(phase);
                std::filesystem::create_directory(dir);
                if (!flvparse::WriteFile(dir + "/phase.flv", restamped)) {
                    said[size_t(phase)] = "not written";
                    continue;
                }
                auto read = runprocess::Run({"timeout", "60", "ffmpeg", "-nostdin", "-v", "error", "-i", dir + "/phase.flv", "-map", "0",
                                             "-f", "null", "-"},
                                            dir);
                said[size_t(phase)] = read.status == 0 ? read.err : "ended with " + std::to_string(read.status);
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    for (int phase = 0; phase < kPhases; ++phase)
        EXPECT_EQ(said[size_t(phase)], "") << "pictures " << phase * 500 << " us after the first sound";
}
