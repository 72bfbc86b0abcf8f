#include "client.h"
#include "flvengine.h"
#include "flvparse.h"
#include "netfixture.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "runprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

TEST(CClient, CloseWithoutASocketStillClearsTheReceiver)
{
    CClient client;
    client.connectTime = 1234;
    client.needsStart = 1;
    client.Close();
    EXPECT_EQ(client.socket, INVALID_SOCKET);
    EXPECT_EQ(client.connectTime, 0);
    EXPECT_EQ(client.needsStart, 0);
}

TEST(CClient, ElapsedMsCountsFromOpenOnTheMonotonicClock)
{
    CClient client;
    client.Open(INVALID_SOCKET);
    EXPECT_EQ(client.needsStart, 1);
    EXPECT_LT(client.ElapsedMs(), 10000);
    client.connectTime = MonotonicUs() - 1500 * 1000;
    int64_t ms = client.ElapsedMs();
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 1500 + 10000);
    // 64-bit: past 2^31 and 2^32 ms (24.9 and 49.7 days) the clock keeps counting.
    for (int64_t age : {0x80000000LL + 20, 0x100000000LL + 20}) {
        client.connectTime = MonotonicUs() - age * 1000;
        ms = client.ElapsedMs();
        EXPECT_GE(ms, age);
        EXPECT_LT(ms, age + 10000);
    }
    // Tags carry the low 32 bits.
    EXPECT_LT(uint32_t(client.VideoStamp(25) - FlvTime(ms)), 10000u);
    EXPECT_EQ(FlvTime(0x100000000LL + 20), 20u);
    EXPECT_EQ(FlvTime(0xffffffffLL), 0xffffffffu);
}

TEST(CClient, APartlyTakenSendFailsAndEverySendAfterItToo)
{
    // A receiver that stops reading: the send gives up after its time-out with part of the bytes out.
    SOCKET listener = ListenTcp("127.0.0.1", 0, 4);
    SOCKET stalled = netpeers::ConnectStalled(BoundPort(listener));
    ASSERT_NE(stalled, INVALID_SOCKET);
    SOCKET near = ::accept(listener, nullptr, nullptr);
    CloseSocket(listener);
    ASSERT_TRUE(SetSendTimeout(near, 300));
    CClient client;
    client.Open(near);
    std::vector<uint8_t> big(16 << 20, 0x55);
    EXPECT_EQ(client.Send(big.data(), int(big.size())), 0);
    EXPECT_EQ(client.sendError, ETIMEDOUT);

    // Once the reader drains everything, a small send would fit, but the record is already broken.
    netpeers::Reader reader(stalled);
    size_t before = 0;
    EXPECT_TRUE(testkit::Eventually([&] {
        size_t now = reader.Size();
        bool settled = now == before && now > 0;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return settled;
    }));
    const uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(client.Send(four, 4), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reader.Size(), before);

    // A new connection starts clean.
    client.Open(near);
    EXPECT_EQ(client.sendFailed, 0);
    EXPECT_EQ(client.Send(four, 4), 1);
    EXPECT_TRUE(testkit::Eventually([&] { return reader.Size() == before + 4; }));
    client.Close();
}

TEST(CClient, DestroyingAReceiverLeavesItsSocketOpen)
{
    LoopbackReceiver receiver;
    SOCKET s = receiver.near;
    auto* client = new CClient;
    client->Open(s);
    delete client;
    EXPECT_NE(fcntl(s, F_GETFD), -1);
    const uint8_t byte[1] = {42};
    EXPECT_EQ(receiver.client.Send(byte, 1), 1);
    EXPECT_EQ(receiver.Await(1), std::vector<uint8_t>{42});
}

namespace {

// A sound source as the engine sees it: frames of `samples` at `rate`, handed over `burst` at a time
// at the moment the first of them is due, at `speed` times the real rate; `pauseAtMs` stops it for
// `pauseMs` once; every `stallEveryMs` it stalls for `stallMs` and then hands over what it held back
// at once. Runs through a receiver's time line whose clock starts at `startMs`.
struct AudioSource {
    const char* name;
    uint32_t samples, rate;
    int burst;
    double speed;
    int64_t pauseAtMs = 0, pauseMs = 0;
    int64_t stallEveryMs = 0, stallMs = 0;
};

struct Stamped {
    int64_t clockMs, ms;
    bool firstOfBurst;
};

std::vector<Stamped> RunAudio(const AudioSource& source, int64_t durationMs, int64_t startMs = 0,
                              ReceiverTimeline* shared = nullptr)
{
    ReceiverTimeline own;
    ReceiverTimeline& timeline = shared ? *shared : own;
    std::vector<Stamped> out;
    double frameMs = 1000.0 * source.samples / source.rate / source.speed;
    bool paused = false;
    int64_t shift = 0;
    for (int64_t frame = 0;; frame += source.burst) {
        int64_t due = int64_t(double(frame) * frameMs) + shift;
        if (!paused && source.pauseMs > 0 && due >= source.pauseAtMs) {
            paused = true;
            shift += source.pauseMs;
            due += source.pauseMs;
        }
        if (due > durationMs)
            break;
        int64_t handed = due;
        // Stalls half way through each period, so the first one comes after the start.
        int64_t phase = source.stallEveryMs > 0 ? (due + source.stallEveryMs / 2) % source.stallEveryMs : 0;
        if (source.stallEveryMs > 0 && phase < source.stallMs)
            handed = due - phase + source.stallMs;
        for (int i = 0; i < source.burst; ++i) {
            int64_t ms = -1;
            EXPECT_TRUE(timeline.Audio(source.samples, source.rate, startMs + handed, &ms));
            out.push_back({startMs + handed, ms, i == 0});
        }
    }
    return out;
}

}  // namespace

// Audio stamps follow the samples: every frame is stamped, stamps always rise, none runs more than a
// burst ahead of the clock, and over ten minutes the sound stays where it started next to the clock,
// whatever bursts the source hands its sound over in and whether its clock runs a little fast or slow.
TEST(ReceiverTimeline, AudioKeepsEveryFrameInBurstsAndFromADriftingClock)
{
    std::vector<AudioSource> sources;
    for (int burst = 1; burst <= 22; ++burst)
        sources.push_back({"AAC 44.1 kHz", 1024, 44100, burst, 1.0});
    for (int burst : {1, 3, 8, 22}) {
        sources.push_back({"AAC 48 kHz, 0.5% fast", 1024, 48000, burst, 1.005});
        sources.push_back({"AAC 48 kHz, 0.5% slow", 1024, 48000, burst, 0.995});
        sources.push_back({"MP3 44.1 kHz, 0.5% fast", 1152, 44100, burst, 1.005});
        sources.push_back({"MP3 44.1 kHz, 0.5% slow", 1152, 44100, burst, 0.995});
    }
    sources.push_back({"MP3 8 kHz in bursts of 3", 576, 8000, 3, 1.0});
    // Held back for 400 ms every 5 s, then handed over at once: late, not lost.
    sources.push_back({"AAC 44.1 kHz, stalls of 400 ms", 1024, 44100, 1, 1.0, 0, 0, 5000, 400});
    constexpr int64_t kTenMinutes = 600000;
    for (const AudioSource& source : sources) {
        for (int64_t startMs : {int64_t(0), int64_t(777)}) {
            SCOPED_TRACE(testing::Message() << source.name << ", bursts of " << source.burst << ", clock from "
                                            << startMs);
            auto stamped = RunAudio(source, kTenMinutes, startMs);
            int64_t frames = int64_t(double(kTenMinutes) / 1000 * source.rate * source.speed / source.samples);
            ASSERT_GE(int64_t(stamped.size()), frames - source.burst);
            double frameMs = 1000.0 * source.samples / source.rate;
            double burstMs = frameMs * source.burst;
            EXPECT_EQ(stamped.front().ms, stamped.front().clockMs);
            int64_t firstLead = stamped.front().ms - stamped.front().clockMs;
            int64_t minLead = firstLead, maxLead = firstLead;
            for (size_t i = 0; i < stamped.size(); ++i) {
                const Stamped& s = stamped[i];
                ASSERT_LE(double(s.ms - s.clockMs), burstMs) << "frame " << i << " runs ahead";
                if (s.firstOfBurst) {
                    minLead = std::min(minLead, s.ms - s.clockMs);
                    maxLead = std::max(maxLead, s.ms - s.clockMs);
                }
                if (i == 0)
                    continue;
                int64_t step = s.ms - stamped[i - 1].ms;
                ASSERT_GT(step, 0) << "frame " << i;
                // Each frame its own length later, give or take the lean towards the clock.
                ASSERT_GE(double(step), frameMs * 0.98 - 1) << "frame " << i;
                ASSERT_LE(double(step), frameMs * 1.02 + 1) << "frame " << i;
            }
            // The first frame of each burst leads the clock by what the first one did, within 200 ms
            // (frames held back in a stall are late by the stall).
            EXPECT_GE(minLead, firstLead - 200 - source.stallMs);
            EXPECT_LE(maxLead, firstLead + 200);
            // No drift: the last burst is where the first one was.
            const Stamped& last = *std::find_if(stamped.rbegin(), stamped.rend(),
                                                [](const Stamped& s) { return s.firstOfBurst; });
            EXPECT_LE(std::abs(last.ms - last.clockMs - firstLead), 50);
        }
    }
}

// A source that stops (a pause, lost sound) is taken up again next to the clock once it is clearly a
// gap, and not before; one far too fast is squeezed in, not dropped.
TEST(ReceiverTimeline, AudioComesBackToTheClockAfterAGap)
{
    struct Case {
        AudioSource source;
        int64_t resumeMs;   // the clock when the sound goes on after its pause
    } cases[] = {
        {{"AAC 22.05 kHz, a 1.5 s pause", 1024, 22050, 1, 1.0, 20000, 1500}, 21500},
        {{"AAC 44.1 kHz, a 300 ms pause", 1024, 44100, 1, 1.0, 20000, 300}, 20300},
        {{"AAC 44.1 kHz in bursts of 8, a 1 s pause", 1024, 44100, 8, 1.0, 20000, 1000}, 21000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.name);
        auto stamped = RunAudio(c.source, 60000);
        int64_t firstLead = stamped.front().ms - stamped.front().clockMs;
        for (size_t i = 1; i < stamped.size(); ++i)
            ASSERT_GT(stamped[i].ms, stamped[i - 1].ms);
        // Back in place within the longest burst after the sound goes on, and in place from then on.
        for (const Stamped& s : stamped) {
            if (s.clockMs >= c.resumeMs + kAudioBurstMs + 100 && s.firstOfBurst) {
                ASSERT_LE(std::abs(s.ms - s.clockMs - firstLead), 20) << "at " << s.clockMs;
            }
        }
    }

    AudioSource tooFast{"AAC 44.1 kHz, twice too fast", 1024, 44100, 2, 2.0};
    auto stamped = RunAudio(tooFast, 60000);
    ASSERT_GE(stamped.size(), 2 * 60 * 44100 / 1024 * 1000 / 1000 - 2);
    for (size_t i = 1; i < stamped.size(); ++i) {
        ASSERT_GT(stamped[i].ms, stamped[i - 1].ms);
        // What it gained while the time line learnt its lead, and a burst beyond; no further.
        ASSERT_LE(stamped[i].ms, stamped[i].clockMs + kAudioSettleMs + kAudioBurstMs + 50);
    }
}

TEST(ReceiverTimeline, AudioAfterARateChangeAndAtOneInstantStillRises)
{
    ReceiverTimeline timeline;
    int64_t last = -1, ms = 0;
    // Several frames handed over at the same instant, then the sound reopened at another rate.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(timeline.Audio(1152, 44100, 1000, &ms));
        EXPECT_GT(ms, last);
        last = ms;
    }
    ASSERT_TRUE(timeline.Audio(576, 22050, 1060, &ms));
    EXPECT_GT(ms, last);
    last = ms;
    ASSERT_TRUE(timeline.Audio(576, 22050, 1080, &ms));
    EXPECT_EQ(ms - last, 576 * 1000 / 22050);
    // Without a frame length the clock stands in, still rising.
    ASSERT_TRUE(timeline.Audio(0, 0, 0, &ms));
    EXPECT_GT(ms, last);
}

// Video sits on the frame rate's grid: each frame in the slot nearest its clock, or the first after
// the one before, so that readers that count time in frames never see two in one slot; jitter does
// not build up, and frames handed over in a burst are spread over the next slots, at most
// kVideoAheadMs ahead of the clock.
TEST(ReceiverTimeline, VideoFramesSitOnTheFrameRatesGrid)
{
    struct Case {
        const char* name;
        int32_t fps;
        std::vector<int64_t> clock;    // when each frame is handed over
        std::vector<int64_t> expected;
    } cases[] = {
        {"steady", 25, {0, 40, 80, 120}, {0, 40, 80, 120}},
        {"late and early by a few ms", 25, {3, 47, 79, 121, 158}, {3, 43, 83, 123, 163}},
        {"two in one slot, then on time", 25, {0, 40, 45, 120}, {0, 40, 80, 120}},
        {"a burst of three after a stall", 25, {0, 160, 161, 162, 200}, {0, 160, 200, 240, 280}},
        {"a gap", 25, {0, 40, 500, 540}, {0, 40, 520, 560}},
        {"30 a second", 30, {0, 33, 67, 100, 101}, {0, 33, 66, 99, 133}},
        {"far too fast", 25, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 40, 80, 120, 160, 200, 201, 202}},
        {"rate unknown", 0, {5, 5, 9, 3}, {5, 6, 9, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverTimeline timeline;
        std::vector<int64_t> got;
        for (int64_t clock : c.clock)
            got.push_back(timeline.Video(clock, c.fps));
        EXPECT_EQ(got, c.expected);
    }
}

// Ten simulated minutes of video at the rates cameras and films use, told to the engine rounded, cut,
// or well below the real rate, handed over up to 5 ms late at random, and with or without three
// frames held back and handed over together every 2 s: every frame gets a stamp of its own, stamps
// always rise and keep at least a slot of the told rate apart, and the picture does not run away from
// the clock (so from the sound): whatever lead the first second left, it does not grow.
TEST(ReceiverTimeline, VideoFollowsTheRealRateWhateverRateItIsTold)
{
    struct Case {
        double realFps;
        int32_t toldFps;
    } cases[] = {{23.976, 24}, {23.976, 23}, {25, 25}, {29.97, 30}, {29.97, 29},  {30.303, 30},
                 {50, 50},     {59.94, 60},  {59.94, 59}, {62.5, 60}, {60, 60}};
    for (const Case& c : cases) {
        for (bool bursts : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.realFps << " told as " << c.toldFps << (bursts ? ", bursts" : ""));
            ReceiverTimeline timeline;
            uint32_t random = 12345;
            int64_t last = -1, earlyLead = 0, lateLead = 0, worstLag = 0, frames = 0;
            int64_t minStep = INT64_MAX;
            double frameMs = 1000.0 / c.realFps;
            int64_t frameCount = int64_t(600 * c.realFps);
            for (int64_t frame = 0; frame < frameCount; ++frame) {
                random = random * 1103515245 + 12345;
                int64_t clock = int64_t(double(frame) * frameMs) + (random >> 16) % 6;
                // Every 2 s, three frames held back and handed over with the fourth.
                if (bursts && frame % 50 >= 47)
                    clock = int64_t(double(frame - frame % 50 + 50) * frameMs);
                int64_t ms = timeline.Video(clock, c.toldFps);
                ASSERT_GT(ms, last) << "frame " << frame;
                if (last >= 0)
                    minStep = std::min(minStep, ms - last);
                last = ms;
                ++frames;
                (clock < 2000 ? earlyLead : lateLead) = std::max(clock < 2000 ? earlyLead : lateLead, ms - clock);
                worstLag = std::max(worstLag, clock - ms);
            }
            EXPECT_EQ(frames, frameCount);
            int64_t halfSlot = 1000 / c.toldFps / 2;
            if (c.realFps <= c.toldFps && !bursts) {
                EXPECT_LE(lateLead, halfSlot + 6);
            }
            // Three frames handed over with a fourth lead the clock by up to three slots.
            EXPECT_LE(lateLead, std::max<int64_t>(earlyLead, bursts ? 3 * 1000 / c.toldFps : 0) + halfSlot + 6);
            EXPECT_LE(lateLead, kVideoAheadMs);
            EXPECT_LE(worstLag, halfSlot + 6);
            // A slot of its own in the rate the stamps keep.
            EXPECT_GE(double(minStep), std::min(1000.0 / c.toldFps, frameMs) - 1.5);  // whole milliseconds
        }
    }
}

// A steady source that stalls just as its pace starts to count, then hands the held frames over at
// once (a busy machine; shorter than kVideoAheadMs, so the grid can take them all), or that is handed
// over a little late at random: it must not be taken for a faster one, or its frames would come closer
// than a slot of its rate and readers that count time in frames would see two in one slot.
TEST(ReceiverTimeline, AStallAsThePaceIsMeasuredDoesNotMakeASteadySourceLookFaster)
{
    struct Case {
        const char* name;
        int64_t stallFromMs;  // frames due in [stallFromMs, stallFromMs + stallMs) come at its end
        int64_t stallMs;
        int64_t jitterMs;     // each frame up to this late at random
    } cases[] = {
        {"stall across the start of the measure", kVideoSettleMs - 100, 160, 0},
        {"stall right after it", kVideoSettleMs, 150, 0},
        {"late by up to 8 ms", 0, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverTimeline timeline;
        uint32_t random = 4321;
        int64_t last = -1, minStep = INT64_MAX;
        for (int64_t frame = 0; frame < 25 * 60; ++frame) {
            random = random * 1103515245 + 12345;
            int64_t clock = frame * 40 + (c.jitterMs ? int64_t(random >> 16) % (c.jitterMs + 1) : 0);
            if (clock >= c.stallFromMs && clock < c.stallFromMs + c.stallMs)
                clock = c.stallFromMs + c.stallMs;
            int64_t ms = timeline.Video(clock, 25);
            if (last >= 0)
                minStep = std::min(minStep, ms - last);
            last = ms;
        }
        EXPECT_GE(minStep, 40);
    }
}

// A receiver connected for nearly 2^31 or 2^32 ms (24.9 and 49.7 days) streams on for two simulated
// hours: every frame stamped, stamps rising through it (their FLV form wrapping at 2^32), each frame
// its own length on, and each call as cheap as the first.
TEST(ReceiverTimeline, StampsRiseThroughTwoHoursPastTheThirtyTwoBitMarks)
{
    constexpr int64_t kHourMs = 3600000;
    for (int64_t mark : {int64_t(1) << 31, int64_t(1) << 32}) {
        SCOPED_TRACE(testing::Message() << "clock from " << mark - kHourMs);
        ReceiverTimeline timeline;
        int64_t start = mark - kHourMs;
        uint32_t lastAudio = 0, lastVideo = 0;
        int64_t audioFrames = 0, videoFrames = 0;
        bool wrapped = false;
        auto began = std::chrono::steady_clock::now();
        // Video at 25 a second and AAC at 44.1 kHz, each handed over when due.
        int64_t nextAudio = 0, nextVideo = 0;
        for (int64_t at = 0; at < 2 * kHourMs;) {
            if (nextVideo <= nextAudio) {
                uint32_t ms = FlvTime(timeline.Video(start + at, 25));
                if (videoFrames > 0) {
                    ASSERT_EQ(uint32_t(ms - lastVideo), 40u) << "video frame " << videoFrames;
                    wrapped |= ms < lastVideo;
                }
                lastVideo = ms;
                ++videoFrames;
                nextVideo = videoFrames * 40;
            } else {
                int64_t stamp = 0;
                ASSERT_TRUE(timeline.Audio(1024, 44100, start + at, &stamp));
                uint32_t ms = FlvTime(stamp);
                if (audioFrames > 0) {
                    uint32_t step = ms - lastAudio;
                    ASSERT_TRUE(step == 23 || step == 24) << "audio frame " << audioFrames << ": " << step;
                }
                lastAudio = ms;
                ++audioFrames;
                nextAudio = audioFrames * 1024 * 1000 / 44100;
            }
            at = std::min(nextAudio, nextVideo);
        }
        EXPECT_EQ(videoFrames, 2 * kHourMs / 40);
        EXPECT_GE(audioFrames, 2 * kHourMs * 44100 / 1024 / 1000);
        EXPECT_EQ(wrapped, mark == int64_t(1) << 32);
        // Half a million frames; a walk from the clock's start, as a 32-bit clock once forced, would
        // take hours.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    }
}

// Relayed file tags keep the file's spacing from the receiver's first tag; audio always rises and
// video never goes back, also where the file's own times collide, step back or start over.
TEST(ReceiverTimeline, FileTagsKeepTheFilesSpacingAndNeverGoBack)
{
    struct Tag {
        bool audio;
        uint32_t fileMs;
        int64_t clockMs;
        int64_t expected;
    } tags[] = {
        {false, 5000, 300, 300},    // the first tag starts at the clock
        {true, 5000, 300, 300},
        {true, 5023, 323, 323},
        {true, 5023, 324, 324},     // the same file time twice: one millisecond on
        {false, 5040, 340, 340},
        {false, 5030, 341, 340},    // video a little back in the file: held
        {true, 5046, 346, 346},
        {true, 0, 400, 400},        // the file starts over: taken up afresh at the clock
        {false, 0, 400, 400},
        {true, 23, 423, 423},
    };
    ReceiverTimeline timeline;
    for (const Tag& t : tags) {
        SCOPED_TRACE(testing::Message() << (t.audio ? "audio " : "video ") << t.fileMs);
        EXPECT_EQ(timeline.File(t.audio, t.fileMs, t.clockMs), t.expected);
    }
    EXPECT_EQ(timeline.Video(390), 401);  // the engine's video always rises, whatever stamped it last
}

// The real writer to a receiver whose clock passes 2^32 ms (49.7 days) while it streams H.264 + AAC
// made by ffmpeg, at the file's pace: FLV's Timestamp + TimestampExtended wrap to 0, every stamp still
// rises modulo 2^32, and ffmpeg reads the stream on without a word.
TEST(ReceiverClock, FfmpegReadsOnWhereTheStampsWrapAtThirtyTwoBits)
{
    runprocess::Scratch scratch("castcore-wrap");
    ASSERT_FALSE(scratch.path.empty());
    std::string made = scratch.path + "/made.flv", got = scratch.path + "/got.flv";
    auto make = runprocess::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100:duration=3", "-ac", "2", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-bf", "0", "-g", "25", "-c:a", "aac", made},
                                scratch.path);
    ASSERT_EQ(make.status, 0) << make.err;
    auto file = flvparse::Parse(flvparse::ReadFile(made));
    ASSERT_EQ(file.error, "");
    std::vector<uint8_t> audioConfig, videoConfig;
    for (const auto& t : file.tags) {
        if (t.IsAacSequenceHeader())
            audioConfig = t.Payload();
        else if (t.IsAvcSequenceHeader())
            videoConfig = t.Payload();
    }
    ASSERT_FALSE(audioConfig.empty());
    ASSERT_FALSE(videoConfig.empty());

    TestStream stream;
    stream.SetAudioFormat(2, 44100);
    StreamParams& p = stream.params;
    p.audioCodec = p.videoCodec = p.haveAudio = p.haveVideo = 1;
    p.frameRate = 25;
    p.audioConfig = audioConfig.data();
    p.audioConfigSize = int32_t(audioConfig.size());
    p.videoConfig = videoConfig.data();
    p.videoConfigSize = int32_t(videoConfig.size());
    CFlvEngine writer;
    writer.Init(&p);
    LoopbackReceiver receiver;
    // Connected 2^32 ms less one and a half seconds ago.
    receiver.client.connectTime = MonotonicUs() - ((int64_t(1) << 32) - 1500) * 1000;
    const int64_t start = MonotonicMs();
    for (const auto& t : file.tags) {
        if (!t.IsMediaFrame())
            continue;
        int64_t wait = int64_t(t.Time()) - (MonotonicMs() - start);
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        auto frame = t.Payload();
        int sent = t.IsAudio() ? writer.SendAudio(&receiver.client, frame.data(), int(frame.size()))
                               : writer.SendVideo(&receiver.client, frame.data(), int(frame.size()), t.IsKeyFrame());
        ASSERT_EQ(sent, 1);
    }
    size_t before = 0;
    ASSERT_TRUE(testkit::Eventually([&] {
        size_t now = receiver.far->Size();
        bool settled = now == before && now > 0;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return settled;
    }));
    auto bytes = receiver.far->Bytes();
    auto stamped = flvparse::Parse(bytes);
    ASSERT_EQ(stamped.error, "");
    uint32_t lastAudio = 0, lastVideo = 0;
    bool sawAudio = false, sawVideo = false, wrapped = false;
    for (const auto& t : stamped.tags) {
        if (!t.IsMediaFrame())
            continue;
        uint32_t& last = t.IsAudio() ? lastAudio : lastVideo;
        bool& saw = t.IsAudio() ? sawAudio : sawVideo;
        if (saw) {
            EXPECT_GT(uint32_t(t.Time() - last), 0u);
            EXPECT_LT(uint32_t(t.Time() - last), 1000u);
            wrapped |= t.Time() < last;
        }
        saw = true;
        last = t.Time();
    }
    EXPECT_TRUE(wrapped);
    ASSERT_TRUE(flvparse::WriteFile(got, bytes));
    auto read = runprocess::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", got, "-map", "0", "-f", "null", "-"},
                                scratch.path);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.err, "") << "ffmpeg said something";
}
