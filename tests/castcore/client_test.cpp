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
    EXPECT_LT(uint32_t(client.VideoStamp(MonotonicUs(), 25) - FlvTime(ms)), 10000u);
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
    EXPECT_EQ(timeline.Video(390000, 0, 0), 401);  // the engine's video always rises, whatever stamped it last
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
        int64_t atUs = (start + int64_t(t.Time())) * 1000;
        int n = int(frame.size());
        int sent = t.IsAudio() ? writer.SendAudio(&receiver.client, frame.data(), n, atUs)
                               : writer.SendVideo(&receiver.client, frame.data(), n, t.IsKeyFrame(), atUs);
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
