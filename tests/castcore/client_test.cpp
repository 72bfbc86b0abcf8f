#include "client.h"
#include "netfixture.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

#include <cstdlib>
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
    int32_t ms = client.ElapsedMs();
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 1500 + 10000);
    // Past 2^31 ms the value is cut to its low 32 bits.
    client.connectTime = MonotonicUs() - (0x100000000LL + 20) * 1000;
    ms = client.ElapsedMs();
    EXPECT_GE(ms, 20);
    EXPECT_LT(ms, 20 + 10000);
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
// `pauseMs` once. Runs a simulated minute through a receiver's time line.
struct AudioSource {
    const char* name;
    uint32_t samples, rate;
    int burst;
    double speed;
    int64_t pauseAtMs, pauseMs;
};

struct Stamped {
    int64_t clockMs, ms;
};

std::vector<Stamped> RunAudio(const AudioSource& source, int64_t joinMs, int64_t durationMs = 60000)
{
    ReceiverTimeline timeline;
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
        if (due < joinMs)
            continue;
        for (int i = 0; i < source.burst; ++i) {
            int64_t ms = 0;
            if (timeline.Audio(source.samples, source.rate, due - joinMs, &ms))
                out.push_back({due - joinMs, ms});
        }
    }
    return out;
}

}  // namespace

// Audio stamps follow the samples: they always rise, never run more than a frame ahead of the clock,
// and stay with it over a minute, whatever bursts the source hands its sound over in.
TEST(ReceiverTimeline, AudioStampsRiseBySamplesAndStayWithTheClock)
{
    const AudioSource sources[] = {
        {"MP3 44.1 kHz, one frame at a time", 1152, 44100, 1, 1.0, 0, 0},
        {"MP3 44.1 kHz in bursts of 4", 1152, 44100, 4, 1.0, 0, 0},
        {"MP3 8 kHz in bursts of 3", 576, 8000, 3, 1.0, 0, 0},
        {"AAC 48 kHz in bursts of 2", 1024, 48000, 2, 1.0, 0, 0},
        {"AAC 22.05 kHz, a 1.5 s pause", 1024, 22050, 1, 1.0, 20000, 1500},
        {"AAC 44.1 kHz, a source twice too fast", 1024, 44100, 2, 2.0, 0, 0},
    };
    for (const AudioSource& source : sources) {
        for (int64_t joinMs : {0, 777}) {
            SCOPED_TRACE(testing::Message() << source.name << ", joined at " << joinMs);
            auto stamped = RunAudio(source, joinMs);
            ASSERT_GT(stamped.size(), 100u);
            int64_t frameMs = int64_t(source.samples) * 1000 / source.rate;
            int64_t burstMs = frameMs * source.burst;
            EXPECT_EQ(stamped.front().ms, stamped.front().clockMs);
            size_t late = stamped.size() * 3 / 4;
            for (size_t i = 0; i < stamped.size(); ++i) {
                const Stamped& s = stamped[i];
                ASSERT_LE(s.ms, s.clockMs + frameMs) << "frame " << i << " runs ahead";
                ASSERT_GE(s.ms, s.clockMs - kAudioLagMs - burstMs) << "frame " << i << " lags";
                if (i == 0)
                    continue;
                int64_t step = s.ms - stamped[i - 1].ms;
                ASSERT_GT(step, 0) << "frame " << i;
                // Each frame its own length later, but where the source paused or ran ahead.
                if (source.speed == 1.0 && source.pauseMs == 0) {
                    ASSERT_GE(step, frameMs) << "frame " << i;
                    ASSERT_LE(step, frameMs + 1) << "frame " << i;
                }
            }
            // In sync over the minute: what the sound lags by at the end is what it lagged by at the
            // start (after the pause, if any), within 40 ms.
            if (source.speed == 1.0) {
                size_t from = source.pauseMs ? late / 2 : 0;
                // Compared at the first frame of a burst on both sides.
                while (from % source.burst)
                    ++from;
                size_t to = late - late % source.burst;
                int64_t lagFrom = stamped[from].clockMs - stamped[from].ms;
                int64_t lagTo = stamped[to].clockMs - stamped[to].ms;
                EXPECT_LE(std::abs(lagTo - lagFrom), 40);
            }
        }
    }
}

TEST(ReceiverTimeline, AudioAfterARateChangeAndAtOneInstantStillRises)
{
    ReceiverTimeline timeline;
    int64_t last = -1, ms = 0;
    // Several frames handed over at the same instant, then the sound reopened at another rate.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(timeline.Audio(1152, 44100, 1000, &ms) || i == 2);
        if (i < 2) {
            EXPECT_GT(ms, last);
            last = ms;
        }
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

// Video sits on the frame rate's grid: each frame in the slot nearest its clock and after the one
// before, so that readers that count time in frames never see two in one slot; jitter does not
// build up, and frames that come too fast are held at most kVideoAheadMs ahead.
TEST(ReceiverTimeline, VideoFramesSitOnTheFrameRatesGrid)
{
    struct Case {
        const char* name;
        int32_t fps;
        std::vector<int64_t> clock;    // when each frame is handed over
        std::vector<int64_t> expected;
    } cases[] = {
        {"steady", 25, {0, 40, 80, 120}, {0, 40, 80, 120}},
        {"late and early by a few ms", 25, {3, 47, 79, 121, 158}, {0, 40, 80, 120, 160}},
        {"two in one slot, then on time", 25, {0, 40, 45, 120}, {0, 40, 80, 120}},
        {"a burst of three after a stall", 25, {0, 160, 161, 162, 200}, {0, 160, 200, 240, 280}},
        {"a gap", 25, {0, 40, 500, 540}, {0, 40, 520, 560}},
        {"30 a second", 30, {0, 33, 67, 100, 101}, {0, 33, 66, 100, 133}},
        {"far too fast", 25, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 40, 80, 120, 160, 200, 200, 200}},
        {"rate unknown", 0, {5, 5, 9, 3}, {5, 5, 9, 9}},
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
    EXPECT_EQ(timeline.Video(390), 400);  // video never goes back, whatever stamped it last
}
