// castcore.so in push mode, as the program drives it, against a relay that accepts and never reads or
// reads a trickle: the source threads (which also feed the preview) hand over every frame at their own
// pace, the stop is prompt, the link is reset within seconds of the relay's last progress, and the
// status line and the link's flag tell when it is given up. And against one that reads: the link
// leaves the engine's own status text standing.
#include "netpeers.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "streamfill.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using testkit::Eventually;

namespace {

constexpr int kWidth = 640, kHeight = 480, kFrameRate = 25;

// A video and an audio source thread at their pace, timing every hand-over to the engine. The video
// is noise, so that the encoder makes large frames and a relay that does not read is soon full.
class TimedSources {
public:
    explicit TimedSources(StreamParams& params, int width = kWidth, int height = kHeight)
        : params_(params), width_(width), height_(height)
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
        std::vector<uint8_t> frame(size_t(width_) * height_ * 3);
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
    int width_, height_;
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

// A relay stand-in on a real socket with the kernel's own buffers: it accepts every connection and
// reads each at readPerSecond bytes a second (0: never). Its progress is what its kernel takes of the
// engine's stream, read or not: a relay that never reads still takes its receive buffer's worth.
class SlowRelay {
public:
    struct Link {
        int64_t acceptedMs = 0;
        int64_t lastProgressMs = 0;  // when its kernel last took bytes
        int64_t endedMs = 0;         // when the engine reset or closed it; 0 while open
        uint64_t taken = 0;          // bytes its kernel has taken
    };

    explicit SlowRelay(int readPerSecond) : readPerSecond_(readPerSecond)
    {
        listener_ = ListenTcp("127.0.0.1", 0, 4);
        port = BoundPort(listener_);
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowRelay()
    {
        stop_ = true;
        thread_.join();
        for (Open& open : open_)
            CloseSocket(open.s);
        CloseSocket(listener_);
    }
    std::vector<Link> Links()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return links_;
    }

    uint16_t port = 0;

private:
    struct Open {
        SOCKET s;
        size_t index;
        uint64_t read;
    };
    static constexpr int kTickMs = 20;

    void Run()
    {
        std::vector<uint8_t> sink(size_t(std::max(readPerSecond_, 1)));
        // Bounded by the test's own time-outs; every look is kTickMs apart.
        while (!stop_) {
            int64_t now = MonotonicMs();
            pollfd listen{listener_, POLLIN, 0};
            if (::poll(&listen, 1, kTickMs) == 1) {
                SOCKET s = ::accept(listener_, nullptr, nullptr);
                if (s != INVALID_SOCKET) {
                    std::lock_guard<std::mutex> hold(mutex_);
                    links_.push_back(Link{now, now, 0, 0});
                    open_.push_back(Open{s, links_.size() - 1, 0});
                }
            }
            now = MonotonicMs();
            for (size_t i = 0; i < open_.size();) {
                Open& open = open_[i];
                bool ended = false;
                pollfd state{open.s, POLLIN, 0};
                if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)))
                    ended = true;
                if (!ended && readPerSecond_ > 0) {
                    size_t budget = size_t(readPerSecond_) * kTickMs / 1000;
                    long n = ::recv(open.s, sink.data(), std::max<size_t>(budget, 1), MSG_DONTWAIT);
                    if (n > 0)
                        open.read += uint64_t(n);
                    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                        ended = true;
                }
                int queued = 0;
                if (!ended && ::ioctl(open.s, FIONREAD, &queued) != 0)
                    ended = true;
                std::lock_guard<std::mutex> hold(mutex_);
                Link& link = links_[open.index];
                if (ended) {
                    link.endedMs = now;
                    CloseSocket(open.s);
                    open_.erase(open_.begin() + std::ptrdiff_t(i));
                    continue;
                }
                uint64_t taken = open.read + uint64_t(std::max(queued, 0));
                if (taken > link.taken) {
                    link.taken = taken;
                    link.lastProgressMs = now;
                }
                ++i;
            }
        }
    }

    int readPerSecond_;
    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Link> links_;  // guarded by mutex_
    std::vector<Open> open_;   // the thread's
    std::thread thread_;
};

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

// A relay that never reads, and one that reads 1 KB a second, at three stream rates: about a second of
// stream waits in the kernel, so the link is reset soon after the relay's kernel last took anything
// (the send limit, 5 s, and a look or two), the status line says so, no hand-over waits for the relay,
// and a new link follows at once.
TEST(StalledRelay, IsResetSoonAfterItsLastProgressAtAnyRateAndALinkFollows)
{
    struct Case {
        const char* relay;
        int readPerSecond;
        int bitsPerSecond;
    };
    const Case cases[] = {
        {"never reads", 0, 200000}, {"never reads", 0, 1000000}, {"never reads", 0, 8000000},
        {"reads 1 KB/s", 1024, 200000}, {"reads 1 KB/s", 1024, 1000000}, {"reads 1 KB/s", 1024, 8000000},
    };
    constexpr int kAudioBits = 32000;
    // Hang bounds: the behaviour needs the send limit and a few tenths of a second after the relay's
    // last progress (a stream that filled the kernel's megabytes first took a minute and more). A
    // hand-over takes well under 50 ms (the figures printed above), but one that waited for the relay
    // would wait out the 5 s send limit: half of it tells that apart even under sanitizers on a machine
    // as busy as a full parallel build, where encoding one frame has taken 0.5 s.
    constexpr int64_t kMostAfterProgressMs = 20000, kMostHandOverMs = 2500;
    LoadedPlugin engine("castcore.so");
    ASSERT_TRUE(engine.Loaded()) << engine.Error();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.relay) + " at " + std::to_string(c.bitsPerSecond) + " bit/s");
        SlowRelay relay(c.readPerSecond);
        TestStream stream;
        EncodingSettings settings;
        settings.videoBitRate = c.bitsPerSecond - kAudioBits;
        settings.audioBitRate = kAudioBits;
        FillEncoding(stream.params, settings);
        stream.SetAudioFormat(2, 44100);
        stream.params.masterStream = 1;
        stream.params.pushMode = 1;
        stream.params.port = relay.port;
        engine.Open(&stream.params);
        ASSERT_NE(stream.params.engine, nullptr);
        {
            // Noise, which the encoder holds to the rate asked.
            TimedSources sources(stream.params, settings.width, settings.height);
            // The link's start reopens the encoder for a fresh key frame: timed on its own.
            ASSERT_TRUE(Eventually([&] { return !relay.Links().empty(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            int64_t startHandOver = sources.TakeLongestCall();
            ASSERT_TRUE(Eventually([&] { auto links = relay.Links(); return !links.empty() && links[0].endedMs != 0; },
                                   120000));
            int64_t stallHandOver = sources.TakeLongestCall();
            SlowRelay::Link first = relay.Links()[0];
            int64_t afterProgress = first.endedMs - first.lastProgressMs;
            EXPECT_TRUE(Eventually([&] { return Said(stream.status, "Connection timed out"); })) << stream.status.Last();
            // The relay still listens: a new link at once, shown up again (down only in between).
            ASSERT_TRUE(Eventually([&] { return relay.Links().size() >= 2; }));
            EXPECT_TRUE(Eventually([&] { return LoadShared(stream.params.pushConnected) == 1; }));
            int64_t linkHandOver = std::max(startHandOver, sources.TakeLongestCall());
            int64_t nextLink = relay.Links()[1].acceptedMs - first.endedMs;
            std::printf("%s at %.1f Mbit/s: %.0f KB taken, reset %lld ms after its last progress and %lld ms after "
                        "the connect, the next link %lld ms after the reset; longest hand-over %lld ms while "
                        "stalled, %lld ms at a link's start\n",
                        c.relay, c.bitsPerSecond / 1e6, double(first.taken) / 1024,
                        static_cast<long long>(afterProgress), static_cast<long long>(first.endedMs - first.acceptedMs),
                        static_cast<long long>(nextLink), static_cast<long long>(stallHandOver),
                        static_cast<long long>(linkHandOver));
            EXPECT_LT(afterProgress, kMostAfterProgressMs);
            EXPECT_LT(stallHandOver, kMostHandOverMs);
            EXPECT_LT(linkHandOver, kMostHandOverMs);
        }
        stream.Stop({&engine});
    }
}

// A stated rate above what millisecond stamps can tell apart is told on the status line when the engine
// opens; the link that comes up after it, and carries the stream, leaves that text standing.
TEST(PushLink, LeavesTheEnginesRateTextOnTheStatusLine)
{
    LoadedPlugin engine("castcore.so");
    ASSERT_TRUE(engine.Loaded()) << engine.Error();
    netpeers::Listener relay;
    TestStream stream;
    EncodingSettings settings;
    settings.frameRate = 2000;
    FillEncoding(stream.params, settings);
    stream.SetAudioFormat(2, 44100);
    stream.params.masterStream = 1;
    stream.params.pushMode = 1;
    stream.params.port = relay.Port();
    engine.Open(&stream.params);
    ASSERT_NE(stream.params.engine, nullptr);
    const std::string rateText = "The video's frame rate is above 1000 a second: it is streamed at 1000.";
    {
        TimedSources sources(stream.params, settings.width, settings.height);
        // The stream flows on the link: a stream start, which reopens the encoder, and frames.
        ASSERT_TRUE(Eventually([&] { return relay.Count() == 1 && relay.Connection(0)->Size() > 10000; }))
            << stream.status.Last();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(LoadShared(stream.params.pushConnected), 1);
    EXPECT_EQ(stream.status.Texts(), std::vector<std::string>{rateText});
    stream.Stop({&engine});
}
