// The engine object with the real encoders and FLV writer, and a sink that records what it is
// handed: the lock rules, reopening, the audio block size, frames without a sink.
#include "errorhandler.h"
#include "logo.h"
#include "network.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "pushsink.h"
#include "streamfill.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using testkit::Eventually;

class RecordingSink : public CNetworkSink {
public:
    struct Item {
        char kind;  // 'v', 'a', 't'
        int n;
        int keyFrame;
        int64_t atUs;
    };

    int SendVideo(const uint8_t*, int n, int keyFrame, int64_t atUs) override
    {
        Add({'v', n, keyFrame, atUs});
        if (onVideo)
            onVideo();
        return 1;
    }
    int SendAudio(const uint8_t*, int n, int64_t atUs) override
    {
        Add({'a', n, 0, atUs});
        if (onAudio)
            onAudio();
        return 1;
    }
    int SendTag() override
    {
        Add({'t', 0, 0, 0});
        return 1;
    }
    void Start() override { ++started; }
    void Stop() override { ++stopped; }

    std::vector<Item> Items()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    int Count(char kind)
    {
        int n = 0;
        for (const Item& item : Items())
            n += item.kind == kind;
        return n;
    }
    std::vector<int> KeyFlags()
    {
        std::vector<int> keys;
        for (const Item& item : Items())
            if (item.kind == 'v')
                keys.push_back(item.keyFrame);
        return keys;
    }

    std::function<void()> onVideo, onAudio;
    int started = 0, stopped = 0;

private:
    void Add(Item item)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(item);
    }
    std::mutex mutex_;
    std::vector<Item> items_;
};

// The engine's clock in these tests: a second on at every reading unless the test sets the step, so
// that no frame comes within a slot of the one before and none is left out.
std::atomic<int64_t> engineNowUs{0};
std::atomic<int64_t> engineStepUs{1000000};
int64_t EngineClock() { return engineNowUs += engineStepUs; }

// The sink the next engine gets (the engine deletes it).
RecordingSink* nextSink = nullptr;
CNetworkSink* TakeSink(StreamParams*)
{
    RecordingSink* sink = nextSink;
    nextSink = nullptr;
    return sink;
}

// A one-shot gate a thread can wait at.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class Engine : public testing::Test {
protected:
    Engine()
    {
        std::memset(&params, 0, sizeof params);
        params.audioFormat = &format;
        SetFormat(1, 22050);
        EncodingSettings settings;
        settings.width = 64;
        settings.height = 48;
        settings.videoBitRate = 300000;
        settings.videoCodec = 0;
        settings.audioCodec = 0;
        FillEncoding(params, settings);
    }
    ~Engine() override { delete engine; }

    void SetFormat(int channels, int rate)
    {
        format = WAVEFORMATEX{1, uint16_t(channels), uint32_t(rate), uint32_t(rate * channels * 2),
                              uint16_t(channels * 2), 16, 0};
    }
    // Builds the engine; withSink false: the factory makes no sink.
    void Build(bool withSink = true)
    {
        sink = withSink ? new RecordingSink : nullptr;
        nextSink = sink;
        engineStepUs = 1000000;
        engine = new CNetwork(&params, TakeSink, EngineClock);
    }
    Bytes Frame(int n) const
    {
        Bytes frame(size_t(params.width) * params.height * 3);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = uint8_t(i * 7 + n * 13);
        return frame;
    }
    void Video(int n)
    {
        Bytes frame = Frame(n);
        engine->OnVideoFrame(frame.data(), int(frame.size()));
    }
    Bytes Block()
    {
        Bytes block(size_t(LoadShared(params.audioBlockBytes)));
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = uint8_t((i * 37 + blocks_ * 11) & 0x7f);
        ++blocks_;
        return block;
    }
    void Audio()
    {
        Bytes block = Block();
        engine->OnAudioBlock(block.data(), int(block.size()));
    }

    StreamParams params;
    WAVEFORMATEX format{};
    CNetwork* engine = nullptr;
    RecordingSink* sink = nullptr;

private:
    int blocks_ = 0;
};

}  // namespace

TEST_F(Engine, ConstructionOpensEverythingAndStartsTheSink)
{
    Build();
    EXPECT_EQ(sink->started, 1);
    EXPECT_NE(params.flvEngine, nullptr);
    EXPECT_TRUE(engine->videoEncoder.IsOpen());
    EXPECT_EQ(engine->audioFrameSize, 576);  // MP3 at 22050 Hz
    EXPECT_EQ(params.audioBlockBytes, 576 * 2);
    delete engine;
    engine = nullptr;
    EXPECT_EQ(params.flvEngine, nullptr);
    EXPECT_EQ(params.audioConfig, nullptr);
    EXPECT_EQ(params.videoConfig, nullptr);
}

// With masterStream 1 a frame that finds another thread in the engine is dropped at once; with 0 it
// waits and is then encoded.
TEST_F(Engine, VideoDropsOrWaitsWhileAudioHoldsTheLock)
{
    for (int master : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "masterStream " << master);
        params.masterStream = master;
        Build();
        // The audio codec lets its first frames out late: feed until one reaches the sink.
        for (int i = 0; i < 20 && sink->Count('a') == 0; ++i)
            Audio();
        ASSERT_GT(sink->Count('a'), 0);

        Gate inside, release;
        sink->onAudio = [&] {
            inside.Open();
            release.Wait();
        };
        Bytes block = Block();
        std::thread audio([&] { engine->OnAudioBlock(block.data(), int(block.size())); });
        inside.Wait();

        std::atomic<bool> videoDone{false};
        std::thread video([&] {
            Video(0);
            videoDone = true;
        });
        if (master) {
            EXPECT_TRUE(Eventually([&] { return videoDone.load(); })) << "the frame waited";
            EXPECT_EQ(sink->Count('v'), 0) << "a dropped frame is not sent";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(videoDone) << "the frame did not wait for the lock";
        }
        sink->onAudio = nullptr;
        release.Open();
        audio.join();
        video.join();
        EXPECT_EQ(sink->Count('v'), master ? 0 : 1);

        // The same thread may take the lock again while it holds it (the writer's stream start
        // reopens the video encoder inside a send), also with masterStream 1.
        sink->onAudio = [&] { Video(1); };
        for (int i = 0; i < 5; ++i)
            Audio();
        sink->onAudio = nullptr;
        EXPECT_GT(sink->Count('v'), master ? 0 : 1);
        delete engine;
        engine = nullptr;
    }
}

TEST_F(Engine, ReopeningMakesTheNextFrameAKeyFrame)
{
    Build();
    for (int i = 0; i < 4; ++i)
        Video(i);
    engine->OnVideoFormat();
    Video(4);
    // As the FLV writer does for a new receiver: a reopen from inside a send, on the same thread.
    sink->onVideo = [&] {
        sink->onVideo = nullptr;
        engine->OnVideoFormat();
    };
    Video(5);
    Video(6);
    Video(7);
    EXPECT_EQ(sink->KeyFlags(), (std::vector<int>{1, 0, 0, 0, 1, 0, 1, 0}));

    // A new size: frames are read with it (exactly that many bytes; AddressSanitizer sees more).
    params.width = 32;
    params.height = 24;
    engine->OnVideoFormat();
    Video(8);
    EXPECT_EQ(sink->KeyFlags().size(), 9u);
    EXPECT_EQ(sink->KeyFlags().back(), 1);

    // A frame shorter than its size is not read at all.
    Bytes shortFrame(32 * 24 * 3 - 1, 0x40);
    engine->OnVideoFrame(shortFrame.data(), int(shortFrame.size()));
    EXPECT_EQ(sink->KeyFlags().size(), 9u);
}

// The stream's time line decides before encoding: frames handed over faster than the stated rate are
// left out before the encoder sees them, so every receiver gets the same frames; each encoded frame
// carries its slot's time, and each sound frame the time of its first sample, the encoder's own delay
// (MP3's 1105 samples) included; a block is taken as handed over once its last sample was made.
TEST_F(Engine, FramesAreLeftOutBeforeEncodingAndEveryFrameCarriesItsTime)
{
    Build();
    engineStepUs = 0;
    const int64_t startUs = engineNowUs += 1000000;
    // 30 frames a second for 2 s at a stated 25, and sound as it comes.
    for (int i = 0; i < 60; ++i) {
        engineNowUs = startUs + i * 1000000 / 30;
        Video(i);
    }
    std::vector<int64_t> video, audio;
    for (const auto& item : sink->Items())
        (item.kind == 'v' ? video : audio).push_back(item.atUs);
    // The grid settles on the frames' phase over its first second (a few more may be kept then) and
    // is moved there once.
    EXPECT_GE(video.size(), 49u);
    EXPECT_LE(video.size(), 54u);
    int offGrid = 0;
    for (size_t i = 1; i < video.size(); ++i) {
        ASSERT_GE(video[i] - video[i - 1], 40000) << i;
        offGrid += (video[i] - video[i - 1]) % 40000 != 0;
    }
    EXPECT_LE(offGrid, 1);

    const int64_t soundUs = engineNowUs += 1000000;
    const int blockSamples = LoadShared(params.audioBlockBytes) / 2;  // mono, 16-bit
    for (int b = 0; b < 12; ++b) {
        engineNowUs = soundUs + int64_t(b) * blockSamples * 1000000 / 22050;
        Audio();
    }
    audio.clear();
    for (const auto& item : sink->Items())
        if (item.kind == 'a')
            audio.push_back(item.atUs);
    ASSERT_GE(audio.size(), 8u);
    for (size_t k = 0; k < audio.size(); ++k)
        EXPECT_NEAR(double(audio[k]), double(soundUs) + (double(k) * blockSamples - blockSamples - 1105) * 1e6 / 22050, 2) << k;
}

// A media file's caps may state any rate: one finer than the stamps can tell apart is streamed at the
// finest they can, and the status line says so; frames go on.
TEST_F(Engine, ARateAboveAThousandIsStreamedAtAThousandAndTold)
{
    std::u16string told;
    CErrorHandler reporter([](void* context, const char16_t* text) { *static_cast<std::u16string*>(context) = text; },
                           &told);
    params.errorHandler = &reporter;
    params.frameRate = 2000000;
    Build();
    EXPECT_EQ(engine->videoEncoder.FrameRate(), 1000);
    EXPECT_NE(told.find(u"1000"), std::u16string::npos);
    for (int i = 0; i < 5; ++i)
        Video(i);
    EXPECT_EQ(sink->Count('v'), 5);
    delete engine;
    engine = nullptr;
    params.errorHandler = nullptr;
}

TEST_F(Engine, AudioBlockSizeAndConfigurationFollowTheFormat)
{
    struct Case {
        const char* name;
        int codec;
        int channels, rate;  // at construction
        int newChannels, newRate;
        int before, after;   // audioBlockBytes
        bool config;         // an AudioSpecificConfig after the change
    } cases[] = {
        {"mp3 22050 mono to 44100 stereo", 0, 1, 22050, 2, 44100, 576 * 2, 1152 * 4, false},
        {"aac 22050 mono to 44100 stereo", 1, 1, 22050, 2, 44100, 1024 * 2, 1024 * 4, true},
        {"mp3 to a rate it refuses", 0, 2, 44100, 2, 7000, 1152 * 4, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params.audioCodec = c.codec;
        SetFormat(c.channels, c.rate);
        Build();
        EXPECT_EQ(params.audioBlockBytes, c.before);
        SetFormat(c.newChannels, c.newRate);
        engine->OnAudioFormat();
        EXPECT_EQ(params.audioBlockBytes, c.after);
        EXPECT_EQ(engine->audioFrameSize * 4, c.after);
        ASSERT_EQ(params.audioConfig != nullptr, c.config);
        if (c.config) {
            // AAC LC, 44100 Hz, two channels.
            EXPECT_EQ(params.audioConfig[0], 0x12);
            EXPECT_EQ(params.audioConfig[1], 0x10);
        }
        // Blocks of the new size go through; with no codec open they are dropped.
        for (int i = 0; i < 10; ++i)
            Audio();
        EXPECT_EQ(sink->Count('a') > 0, c.after > 0);
        delete engine;
        engine = nullptr;
    }
}

TEST_F(Engine, EncodersThatHoldFramesBackSendNothingUntilTheyLetThemOut)
{
    params.audioCodec = 1;  // AAC delays its output by a frame
    Build();
    Audio();
    EXPECT_EQ(sink->Count('a'), 0);
    for (int i = 1; i < 20; ++i)
        Audio();
    EXPECT_GE(sink->Count('a'), 18);
    EXPECT_LE(sink->Count('a'), 19);
    for (const auto& item : sink->Items())
        EXPECT_GT(item.n, 0);
}

TEST_F(Engine, WithoutASinkFramesPassUnchanged)
{
    CLogo logo;
    logo.width = logo.height = 4;
    logo.pixels = new uint32_t[16];
    for (int i = 0; i < 16; ++i)
        logo.pixels[i] = 0x00ff00ffu + uint32_t(i);
    logo.opaque = 1;
    logo.status = 0;
    params.logo = &logo;

    Build(false);
    Bytes frame = Frame(0), original = frame;
    engine->OnVideoFrame(frame.data(), int(frame.size()));
    EXPECT_EQ(frame, original) << "no sink: no logo";
    Bytes block(size_t(params.audioBlockBytes), 1);
    engine->OnAudioBlock(block.data(), int(block.size()));
    engine->OnFlvTag();
    params.width = 32;
    params.height = 24;
    engine->OnVideoFormat();
    EXPECT_TRUE(engine->videoEncoder.IsOpen());
    EXPECT_EQ(engine->videoEncoder.FrameWidth(), 32);
    delete engine;
    engine = nullptr;

    // With a sink the logo is drawn into the caller's frame, top-left at row 8, column 8.
    params.width = 64;
    params.height = 48;
    Build();
    frame = Frame(0);
    engine->OnVideoFrame(frame.data(), int(frame.size()));
    const uint8_t* p = frame.data() + (size_t(48 - 9) * 64 + 8) * 3;
    EXPECT_EQ(p[0], 0xff);
    EXPECT_EQ(p[1], 0x00);
    EXPECT_EQ(p[2], 0xff);
    engine->OnFlvTag();
    EXPECT_EQ(sink->Count('t'), 1);
}

namespace {

// The real push sink, counting the frames the encoders hand it.
class CountingPushSink : public CPushSink {
public:
    using CPushSink::CPushSink;
    int SendVideo(const uint8_t* frame, int n, int keyFrame, int64_t atUs) override
    {
        ++videoFrames;
        return CPushSink::SendVideo(frame, n, keyFrame, atUs);
    }
    int SendAudio(const uint8_t* frame, int n, int64_t atUs) override
    {
        ++audioFrames;
        return CPushSink::SendAudio(frame, n, atUs);
    }
    std::atomic<int> videoFrames{0}, audioFrames{0};
};

CountingPushSink* lastPushSink = nullptr;
CNetworkSink* MakeCountingPushSink(StreamParams* params)
{
    lastPushSink = new CountingPushSink(params);
    return lastPushSink;
}

}  // namespace

// A relay that cannot be reached holds neither encoding thread: while the connector looks the host up
// or waits for a connect, video (which drops a frame when it finds the engine busy) and audio both
// keep reaching the encoders, and the engine ends within a second.
TEST_F(Engine, UnreachablePushRelayHoldsNeitherEncodingThreadNorTheEnd)
{
    // A listener whose queue is full never answers a connection request.
    SOCKET full = ListenTcp("127.0.0.1", 0, 0);
    std::vector<SOCKET> queued;
    for (int i = 0; i < 64; ++i) {
        SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), BoundPort(full), 300);
        if (s == INVALID_SOCKET)
            break;
        queued.push_back(s);
    }
    struct Case {
        const char* host;
        uint16_t port;
    } cases[] = {{"no-such-host.invalid", 1935}, {"127.0.0.1", BoundPort(full)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        params.pushMode = 1;
        params.masterStream = 1;
        CopyText(params.host, c.host);
        params.port = c.port;
        engine = new CNetwork(&params, MakeCountingPushSink);
        CountingPushSink* sink = lastPushSink;
        ASSERT_NE(sink, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> delivered{0};
        std::thread audio([&] {
            while (!stop) {
                Audio();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        int64_t start = MonotonicMs();
        for (int n = 0; MonotonicMs() - start < 2500; ++n) {
            Video(n);
            ++delivered;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        stop = true;
        audio.join();
        EXPECT_EQ(LoadShared(params.pushConnected), 0);
        // Frames are dropped only while the other thread is inside the engine for a moment.
        EXPECT_GE(sink->videoFrames.load(), delivered.load() * 3 / 4) << delivered.load() << " delivered";
        EXPECT_GT(sink->audioFrames.load(), 20);
        int64_t before = MonotonicMs();
        delete engine;
        engine = nullptr;
        EXPECT_LT(MonotonicMs() - before, 1000);
    }
    for (SOCKET s : queued)
        CloseSocket(s);
    CloseSocket(full);
}
