// A pull viewer that shuts down its sending side after its request (as some command-line tools do)
// is still reading: it keeps getting the stream.
#include "flvengine.h"
#include "flvparse.h"
#include "netpeers.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "pullsink.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(HalfClosedPullViewer, KeepsReceivingTheStreamForFiveSeconds)
{
    TestStream stream;
    stream.SetAudioFormat(2, 44100);
    StreamParams& p = stream.params;
    CopyText(p.host, "127.0.0.1");
    p.port = testkit::FreePort();
    p.haveAudio = 1;
    p.haveVideo = 1;
    CFlvEngine writer;
    writer.Init(&p);
    p.flvEngine = &writer;
    CPullSink sink(&p);
    ASSERT_EQ(p.status, 1) << stream.status.Last();
    sink.Start();

    auto viewer = netpeers::Reader::Connect(BoundPort(sink.listener));
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->Send("GET /stream.flv HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(::shutdown(viewer->socket(), SHUT_WR), 0);
    ASSERT_TRUE(testkit::Eventually([&] { return LoadShared(p.clientCount) == 1; }));

    // Five seconds of a live stream: a numbered frame and a sound block every 40 ms.
    std::vector<uint8_t> lastFrame;
    int frames = 0;
    for (int64_t start = MonotonicMs(); MonotonicMs() - start < 5000; ++frames) {
        lastFrame = {static_cast<uint8_t>(frames), static_cast<uint8_t>(frames >> 8), 0x5A};
        sink.SendAudio(lastFrame.data(), static_cast<int>(lastFrame.size()), MonotonicUs());
        sink.SendVideo(lastFrame.data(), static_cast<int>(lastFrame.size()), frames % 25 == 0 ? 1 : 0, MonotonicUs());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }

    // Every frame reached it, the last one stamped five seconds into its stream, and it is still listed.
    std::vector<flvparse::Tag> video;
    flvparse::Stream s;
    EXPECT_TRUE(testkit::Eventually([&] {
        auto split = flvparse::SplitHttp(viewer->Bytes());
        s = flvparse::Parse(split.body);
        video.clear();
        for (const auto& tag : s.tags) {
            if (tag.IsVideo())
                video.push_back(tag);
        }
        return !split.head.empty() && !video.empty() && video.back().Payload() == lastFrame;
    })) << viewer->Size() << " bytes";
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(static_cast<int>(video.size()), frames);
    ASSERT_FALSE(video.empty());
    EXPECT_GE(video.back().Time(), 4500u);
    EXPECT_FALSE(viewer->Ended());
    EXPECT_EQ(LoadShared(p.clientCount), 1);
    sink.Stop();
}

}  // namespace
