// castcore.so in push mode, as the program drives it, against a relay that accepts and never reads:
// the source threads (which also feed the preview) hand over every frame at their own pace, the stop
// is prompt, and the status line tells when the link is given up.
#include "netpeers.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "streamfill.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using testkit::Eventually;

namespace {

constexpr int kWidth = 640, kHeight = 480, kFrameRate = 25;

// A video and an audio source thread at their pace, timing every hand-over to the engine. The video
// is noise, so that the encoder makes large frames and a relay that does not read is soon full.
class TimedSources {
public:
    explicit TimedSources(StreamParams& params) : params_(params)
    {
        video_ = std::thread([this] { Video(); });
        audio_ = std::thread([this] { Audio(); });
    }
    ~TimedSources() { Stop(); }
    // Ends both threads; how long that took.
    int64_t Stop()
    {
        int64_t start = MonotonicMs();
        stop_ = true;
        if (video_.joinable())
            video_.join();
        if (audio_.joinable())
            audio_.join();
        return MonotonicMs() - start;
    }
    // The longest hand-over, and the longest time between two frames handed over (what the preview
    // would show) since the last call.
    int64_t TakeLongestCall() { return longestCall_.exchange(0); }
    int64_t TakeLongestGap() { return longestGap_.exchange(0); }
    std::atomic<int> frames{0};

private:
    void Note(int64_t before, int64_t after, int64_t* last)
    {
        int64_t call = after - before;
        if (call > longestCall_)
            longestCall_ = call;
        if (*last && after - *last > longestGap_)
            longestGap_ = after - *last;
        *last = after;
    }
    void Video()
    {
        std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 3);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        int64_t start = MonotonicMs(), last = 0;
        for (int n = 0; !stop_; ++n) {
            for (size_t i = 0; i + 8 <= frame.size(); i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(&frame[i], &state, 8);
            }
            int64_t before = MonotonicMs();
            params_.engine->OnVideoFrame(frame.data(), int(frame.size()));
            Note(before, MonotonicMs(), &last);
            ++frames;
            Until(start + int64_t(n + 1) * 1000 / kFrameRate);
        }
    }
    void Audio()
    {
        int blockBytes = LoadShared(params_.audioBlockBytes);
        const WAVEFORMATEX& f = *params_.audioFormat;
        std::vector<uint8_t> block(size_t(std::max(blockBytes, 0)), 0);
        int samples = blockBytes / f.nBlockAlign;
        int64_t start = MonotonicMs(), last = 0;
        for (long n = 0; !stop_ && blockBytes > 0; ++n) {
            int64_t before = MonotonicMs();
            params_.engine->OnAudioBlock(block.data(), blockBytes);
            Note(before, MonotonicMs(), &last);
            Until(start + (n + 1) * samples * 1000L / long(f.nSamplesPerSec));
        }
    }
    void Until(int64_t ms)
    {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(std::max<int64_t>(ms - MonotonicMs(), 0)));
    }

    StreamParams& params_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> longestCall_{0}, longestGap_{0};
    std::thread video_, audio_;
};

// A relay's listener whose connections take a few kilobytes at most.
SOCKET StingyListener(uint16_t port)
{
    SOCKET listener = ListenTcp("127.0.0.1", port, 4);
    int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return listener;
}

bool Said(StatusRecorder& status, const std::string& text)
{
    auto texts = status.Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

TEST(StalledRelay, NeitherTheSourcesNorTheStopWaitForItAndItsDropIsShown)
{
    LoadedPlugin engine("castcore.so");
    ASSERT_TRUE(engine.Loaded()) << engine.Error();
    TestStream stream;
    EncodingSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.frameRate = kFrameRate;
    settings.videoBitRate = 20000000;
    settings.videoCodec = 0;
    settings.audioCodec = 0;
    FillEncoding(stream.params, settings);
    stream.SetAudioFormat(2, 44100);
    stream.params.masterStream = 1;
    stream.params.pushMode = 1;
    SOCKET listener = StingyListener(0);
    uint16_t port = BoundPort(listener);
    stream.params.port = port;
    engine.Open(&stream.params);
    ASSERT_NE(stream.params.engine, nullptr);
    ASSERT_TRUE(Eventually([&] { return LoadShared(stream.params.pushConnected) == 1; })) << stream.status.Last();
    SOCKET stalled = ::accept(listener, nullptr, nullptr);  // never read
    // Gone, so that the link stays down once it is dropped.
    CloseSocket(listener);

    TimedSources sources(stream.params);
    // The send limit's worth after the kernel's buffers are full.
    ASSERT_TRUE(Eventually([&] { return Said(stream.status, "Connection timed out"); }, 60000)) << stream.status.Last();
    EXPECT_TRUE(Eventually([&] { return LoadShared(stream.params.pushConnected) == 0; }));
    int64_t longestCall = sources.TakeLongestCall(), longestGap = sources.TakeLongestGap();
    RecordProperty("framesUntilDrop", sources.frames.load());
    RecordProperty("longestHandOverMs", int(longestCall));
    RecordProperty("longestPreviewGapMs", int(longestGap));
    // A source that waited for the relay would wait up to the send limit, 5 s.
    EXPECT_LT(longestCall, 1000);
    EXPECT_LT(longestGap, 1000);
    CloseSocket(stalled);

    // The relay comes back and stops reading again; the program stops while the link is full.
    listener = StingyListener(port);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_TRUE(Eventually([&] { return LoadShared(stream.params.pushConnected) == 1; })) << stream.status.Last();
    stalled = ::accept(listener, nullptr, nullptr);
    int before = sources.frames;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GT(sources.frames - before, kFrameRate);
    EXPECT_LT(sources.TakeLongestGap(), 1000);
    int64_t stopMs = sources.Stop();
    int64_t start = MonotonicMs();
    stream.Stop({&engine});
    stopMs += MonotonicMs() - start;
    RecordProperty("stopMs", int(stopMs));
    EXPECT_LT(stopMs, 1000);
    CloseSocket(stalled);
    CloseSocket(listener);
}
