/*
 * Drives the parts shared by the sources directly, with an EngineRecorder at the receiving end.
 * Samples go into the audio and video callbacks by hand: audio passes through a byte queue and
 * comes out in blocks of fixed size, video comes out as packed rows. The plug-in's open and close
 * are run with a small transmitter that publishes both callbacks into the record. The worker tests
 * start real threads and check how they end, by their own turn or by a stop.
 */
#include "enginerecorder.h"
#include "pacedworker.h"
#include "sourceframe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>

namespace {

// Values wrap after 255, so byte i holds (from + i) modulo 256. The second block of 400 therefore
// starts with 144 and cannot be mistaken for the first.
std::vector<uint8_t> Counting(size_t n, uint8_t from = 0)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), from);
    return bytes;
}

class AudioInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the assignments, which it would otherwise wipe out.
        std::memset(&params, 0, sizeof params);
        params.engine = &engine;
        params.audioBlockBytes = kBlock;
    }
    static constexpr int kBlock = 400;
    StreamParams params;
    EngineRecorder engine;
};

}  // namespace

TEST(CBuffer, AppendsAndTakesInOrderAndRefusesWhatItDoesNotHold)
{
    CBuffer buffer;
    uint8_t out[8] = {};
    EXPECT_EQ(buffer.Take(out, 1), 0);
    // Appending nothing succeeds even from a null pointer and allocates no block.
    EXPECT_EQ(buffer.Append(nullptr, 0), 1);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);

    auto first = Counting(5, 1), second = Counting(3, 10);
    ASSERT_EQ(buffer.Append(first.data(), 5), 1);
    ASSERT_EQ(buffer.Append(second.data(), 3), 1);
    EXPECT_EQ(buffer.size, 8u);
    // Asking for 9 of 8 bytes is refused as a whole; nothing is handed out in part.
    EXPECT_EQ(buffer.Take(out, 9), 0);
    EXPECT_EQ(buffer.size, 8u);

    ASSERT_EQ(buffer.Take(out, 6), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 10}));
    // The rest moved to the front (overlapping regions) and the block stays until the next append.
    EXPECT_EQ(buffer.size, 2u);
    EXPECT_EQ(buffer.data[0], 11);
    EXPECT_EQ(buffer.data[1], 12);
    ASSERT_EQ(buffer.Take(out, 2), 1);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_NE(buffer.data, nullptr);
}

TEST_F(AudioInTest, TwoAndAHalfBlocksGiveTwoExactBlocksAndKeepTheHalf)
{
    CAudioIn in(&params);
    // 1000 bytes: blocks of 400 start at 0 and 400, and the last 200 bytes wait in the queue.
    auto sample = Counting(kBlock * 5 / 2);
    EXPECT_EQ(in.BufferCB(0, sample.data(), long(sample.size())), 0);
    ASSERT_EQ(engine.audio.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(engine.audio[i].bytes.size(), size_t(kBlock));
        EXPECT_TRUE(std::equal(engine.audio[i].bytes.begin(), engine.audio[i].bytes.end(), sample.begin() + i * kBlock));
    }
    EXPECT_EQ(in.buffer.size, uint32_t(kBlock / 2));

    // The queued half goes out at the front of the next block.
    auto more = Counting(kBlock / 2, 7);
    in.BufferCB(0, more.data(), long(more.size()));
    ASSERT_EQ(engine.audio.size(), 3u);
    // Bytes 800 to 999 of the first sample come first, then the 200 new ones, so the order holds
    // across two calls.
    std::vector<uint8_t> expected(sample.begin() + 2 * kBlock, sample.end());
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(engine.audio[2].bytes, expected);
    EXPECT_EQ(in.buffer.size, 0u);
}

TEST_F(AudioInTest, SamplesThatCarryNothingOrHaveNoOneToTakeThemChangeNothing)
{
    struct Case {
        const char* name;
        long length;
        int32_t blockBytes;
        bool withEngine;
    } cases[] = {
        {"zero-byte sample", 0, kBlock, true},
        {"shorter than a block", kBlock - 1, kBlock, true},
        {"block size 0", kBlock * 3, 0, true},
        {"no engine", kBlock * 3, kBlock, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRecorder recorder;
        params.engine = c.withEngine ? &recorder : nullptr;
        params.audioBlockBytes = c.blockBytes;
        // A new callback for each case, because the short sample stays queued and would spill into
        // the next one.
        CAudioIn in(&params);
        auto sample = Counting(size_t(c.length));
        EXPECT_EQ(in.BufferCB(0, sample.data(), c.length), 0);
        EXPECT_TRUE(recorder.audio.empty());
        // Only a short sample with an engine to take it later is queued.
        uint32_t queued = c.withEngine && c.blockBytes > 0 ? uint32_t(c.length) : 0;
        EXPECT_EQ(in.buffer.size, queued);
    }
}

namespace {

class VideoInTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        std::memset(&params, 0, sizeof params);
        params.engine = &engine;
        params.width = GetParam();
        params.height = kHeight;
    }
    static constexpr int kHeight = 5;
    StreamParams params;
    EngineRecorder engine;
};

}  // namespace

TEST_P(VideoInTest, RowsReachTheEnginePackedAndUnpaddedPicturesUncopied)
{
    // Rounds the row length up to a multiple of four bytes, the alignment the incoming rows have.
    const size_t packed = size_t(GetParam()) * 3, padded = (packed + 3) / 4 * 4;
    // Each padded row: its pixels counting from the row's number, then padding bytes of 0xEE.
    std::vector<uint8_t> sample(padded * kHeight, 0xEE);
    // Each row starts 7 higher than the one above, so a row read from the wrong offset shows up as
    // wrong values.
    for (int r = 0; r < kHeight; ++r)
        for (size_t i = 0; i < packed; ++i)
            sample[r * padded + i] = uint8_t(r * 7 + i);
    CVideoIn in(&params);
    EXPECT_EQ(in.BufferCB(0, sample.data(), long(sample.size())), 0);
    ASSERT_EQ(engine.video.size(), 1u);
    const auto& got = engine.video[0].bytes;
    ASSERT_EQ(got.size(), packed * kHeight);
    for (int r = 0; r < kHeight; ++r)
        for (size_t i = 0; i < packed; ++i)
            ASSERT_EQ(got[r * packed + i], uint8_t(r * 7 + i)) << "row " << r << " byte " << i;
    // Rows without padding are already packed, so the engine must get the very address of the
    // sample; otherwise packing needs a buffer of its own.
    if (packed == padded)
        EXPECT_EQ(engine.video[0].data, sample.data());
    else
        EXPECT_NE(engine.video[0].data, sample.data());

    // A sample shorter than its picture is not handed on.
    in.BufferCB(0, sample.data(), long(sample.size() - 1));
    EXPECT_EQ(engine.video.size(), 1u);
    // The engine is taken away after the callback was built, so this passes only if the callback
    // looks it up in the record for each sample.
    params.engine = nullptr;
    in.BufferCB(0, sample.data(), long(sample.size()));
    EXPECT_EQ(engine.video.size(), 1u);
}

// 302 px: rows of 906 bytes padded to 908; 320 px: 960 bytes, no padding; 1 px: 3 padded to 4.
INSTANTIATE_TEST_SUITE_P(Widths, VideoInTest, ::testing::Values(302, 320, 1));

namespace {

std::atomic<int> transmitters{0};
// Written by the destructor, because the object can no longer be asked once Close has returned.
std::atomic<bool> callbacksLiveWhileStopping{false};

class TestTransmitter : public CTransmitter {
public:
    explicit TestTransmitter(StreamParams* p) : CTransmitter(p)
    {
        ++transmitters;
        PublishVideoIn();
        PublishAudioIn();
    }
    // Runs before the destructor of CTransmitter, so the callbacks must not be withdrawn any
    // earlier than that.
    ~TestTransmitter() override
    {
        // Stopping the main object comes first: the callbacks are still there for it.
        callbacksLiveWhileStopping = params->videoCallback && params->audioCallback;
        --transmitters;
    }
};

CTransmitter* MakeTest(StreamParams* p) { return new TestTransmitter(p); }

}  // namespace

TEST(SourceFrame, OneRootObjectPerModuleAndCallbacksGoneAfterClose)
{
    StreamParams first{}, second{};
    sourceframe::Close();  // closed without an open: nothing
    EXPECT_EQ(sourceframe::Current(), nullptr);

    sourceframe::Open(&first, MakeTest);
    CTransmitter* opened = sourceframe::Current();
    ASSERT_NE(opened, nullptr);
    EXPECT_NE(first.videoCallback, nullptr);
    EXPECT_NE(first.audioCallback, nullptr);
    sourceframe::Open(&second, MakeTest);  // a second open does nothing, whatever record
    EXPECT_EQ(sourceframe::Current(), opened);
    // The count would be 2 if the second open had built another object and kept it.
    EXPECT_EQ(transmitters, 1);
    EXPECT_EQ(second.videoCallback, nullptr);

    // The published audio callback queues into its own buffer; closing frees it with the callback.
    first.audioBlockBytes = 100;
    EngineRecorder engine;
    first.engine = &engine;
    uint8_t half[50] = {};
    // 50 bytes are half a block, so they are still queued when Close comes. The block size and
    // engine were set after the open, which works because the callback reads the record.
    static_cast<CCallback*>(first.audioCallback)->BufferCB(0, half, sizeof half);

    sourceframe::Close();
    EXPECT_EQ(sourceframe::Current(), nullptr);
    EXPECT_EQ(transmitters, 0);
    EXPECT_TRUE(callbacksLiveWhileStopping);
    EXPECT_EQ(first.videoCallback, nullptr);
    EXPECT_EQ(first.audioCallback, nullptr);
    sourceframe::Close();
}

TEST(SourceFrame, AFailedOpenLeavesThePlugInClosed)
{
    StreamParams params{};
    // The exception must not leave Open. The return type is spelled out because a lambda that only
    // throws would be deduced as void.
    sourceframe::Open(&params, [](StreamParams*) -> CTransmitter* { throw std::bad_alloc(); });
    EXPECT_EQ(sourceframe::Current(), nullptr);
    sourceframe::Open(&params, MakeTest);  // a later open tries again
    EXPECT_NE(sourceframe::Current(), nullptr);
    sourceframe::Close();
}

TEST(PacedWorker, PeriodIsWholeMillisecondsOfTheRecordsFrameRate)
{
    struct {
        int32_t rate;
        // The division drops the fraction: 1000 / 7 is 142.86 and gives 142. Rates of zero or
        // below get the period of one frame a second, which also avoids dividing by zero.
        uint32_t period;
    } cases[] = {{10, 100}, {7, 142}, {30, 33}, {1, 1000}, {0, 1000}, {-5, 1000}};
    for (auto c : cases) {
        StreamParams params{};
        params.frameRate = c.rate;
        EXPECT_EQ(FramePeriodMs(&params), c.period) << "rate " << c.rate;
    }
}

namespace {

class Counter : public CPacedWorker {
public:
    explicit Counter(int turnsBeforeEnd) : left_(turnsBeforeEnd) {}
    // The thread calls the overrides below and uses left_, so it has to end before this part of
    // the object is destroyed.
    ~Counter() override { Stop(); }
    std::atomic<int> turns{0};

protected:
    uint32_t NextWaitMs() override { return left_ > 0 ? 0 : 60000; }
    bool Turn() override
    {
        ++turns;
        // Counter(3) answers yes with 2 and 1 left and no at 0, which makes exactly three turns.
        return --left_ > 0;
    }

private:
    std::atomic<int> left_;
};

}  // namespace

TEST(PacedWorker, ATurnThatSaysNoEndsTheThreadAndAStopEndsTheWait)
{
    Counter ending(3);
    ASSERT_EQ(ending.Start(0), 1);
    EXPECT_EQ(ending.WaitFor(kThreadStopWaitMs), 0);
    EXPECT_EQ(ending.turns, 3);

    Counter waiting(0);  // waits a minute before its first turn
    ASSERT_EQ(waiting.Start(0), 1);
    // Must cut the minute's wait short without running the turn that was due after it. The
    // WaitFor(0) below shows that the thread has already ended by then.
    waiting.Stop();
    EXPECT_EQ(waiting.turns, 0);
    EXPECT_EQ(waiting.WaitFor(0), 0);

    Counter never(1);
    // The destructor calls Stop once more, so a repeated stop has to be harmless as well.
    never.Stop();  // never started: counts as ended
}
