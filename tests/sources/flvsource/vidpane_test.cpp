// The player: pacing by the tags' time stamps, its texts, and the plug-in's open and close.
#include "enginerecorder.h"
#include "flvfixture.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "sourcehost.h"
#include "vidpane.h"

#include <gtest/gtest.h>

using flvfixture::Body;
using flvfixture::Tag;

namespace {

// Notes when each relayed tag was handed over and its time stamp, as the engine would see them.
class TagRecorder : public EngineRecorder {
public:
    explicit TagRecorder(StreamParams& params) : params_(params) {}
    void OnFlvTag() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({MonotonicMs(), params_.flvFile->timestamp});
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    }
    struct Sent {
        int64_t at;
        uint32_t timestamp;
    };
    std::vector<Sent> sent;

private:
    StreamParams& params_;
};

class Player : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }
    std::string Write(const std::string& name, const std::vector<Tag>& tags)
    {
        std::string path = dir.File(name);
        EXPECT_TRUE(flvparse::WriteFile(path, flvfixture::File(tags)));
        return path;
    }
    void Name(const std::string& name) { CopyText(stream.params.videoSourceName, Utf8ToUtf16(name).c_str()); }

    sourcehost::TempDir dir;
    TestStream stream;
};

}  // namespace

TEST_F(Player, EachTagLeavesWhenTheClockReachesTheTimeOfTheOneBefore)
{
    struct Case {
        std::vector<uint32_t> times;     // the relayed tags' time stamps
        std::vector<int64_t> notBefore;  // the earliest each may leave, ms after the start
        int64_t endNotBefore;            // the earliest "End of stream has been reached."
    } cases[] = {
        {{0, 40, 80}, {0, 0, 40}, 80},
        {{10000, 10040}, {0, 10000}, 10040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.times.front());
        std::vector<Tag> tags = {{flv::kTagScript, 0, Body(10, 1)}};
        for (uint32_t t : c.times)
            tags.push_back({flv::kTagVideo, t, Body(20, uint8_t(t))});
        Name(Write("paced.flv", tags));
        stream.status.Clear();
        TagRecorder engine(stream.params);
        stream.params.engine = &engine;
        CVidpane player(&stream.params);
        ASSERT_EQ(stream.params.status, 1);
        int64_t start = MonotonicMs();
        ASSERT_EQ(player.Start(0), 1);
        ASSERT_EQ(player.WaitFor(60000), 0);
        int64_t ended = MonotonicMs();
        ASSERT_EQ(engine.sent.size(), c.times.size());
        for (size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_EQ(engine.sent[i].timestamp, c.times[i]);
            EXPECT_GE(engine.sent[i].at - start, c.notBefore[i] - 2) << "tag " << i;
        }
        EXPECT_GE(ended - start, c.endNotBefore - 2);
        EXPECT_EQ(stream.status.Texts(), std::vector<std::string>{"End of stream has been reached."});
        stream.params.engine = nullptr;
    }
}

TEST_F(Player, TimesPastTheTwentyFourBitsKeepTheirPaceAndAStopEndsTheWait)
{
    // 16,777,216 ms and more: with the top byte dropped these would leave at once.
    Name(Write("long.flv", {{flv::kTagScript, 0, Body(10, 1)},
                            {flv::kTagVideo, 0x01000000, Body(20, 2)},
                            {flv::kTagVideo, 0x01000010, Body(20, 3)},
                            {flv::kTagVideo, 0x01000020, Body(20, 4)}}));
    TagRecorder engine(stream.params);
    stream.params.engine = &engine;
    CVidpane player(&stream.params);
    ASSERT_EQ(player.Start(0), 1);
    ASSERT_TRUE(netpeers::Eventually([&] { return engine.Count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(engine.Count(), 1u);
    player.StopPlayback();
    EXPECT_EQ(player.WaitFor(0), 0);
    EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();
    stream.params.engine = nullptr;
}

TEST_F(Player, WhatTheStatusLineSaysForEachSource)
{
    std::string headOnly = dir.File("head-only.flv");
    {
        auto file = flvfixture::File({{flv::kTagScript, 0, Body(10, 1)}});
        ASSERT_TRUE(flvparse::WriteFile(headOnly, file));
        ASSERT_TRUE(flvparse::WriteFile(dir.File("ten.flv"), std::vector<uint8_t>(file.begin(), file.begin() + 10)));
    }
    struct Case {
        std::string name;
        int status;
        bool local;
        std::vector<std::string> texts;
    } cases[] = {
        {headOnly, 1, true, {"End of stream has been reached."}},
        {dir.File("ten.flv"), 0, true, {"End of stream has been reached."}},
        {dir.File("missing.flv"), 0, true, {"No such file or directory", "Errors occur reading the stream."}},
        // A scheme in capitals is part of a local path.
        {"HTTP://127.0.0.1:1/stream.flv", 0, true, {"No such file or directory", "Errors occur reading the stream."}},
        {"http://127.0.0.1:1/stream.flv", 0, false, {"Couldn't connect to server", "Errors occur reading the stream."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.status.Clear();
        TagRecorder engine(stream.params);
        stream.params.engine = &engine;
        Name(c.name);
        {
            CVidpane player(&stream.params);
            EXPECT_EQ(stream.params.status, c.status);
            EXPECT_EQ(dynamic_cast<CLocalFile*>(stream.params.flvFile) != nullptr, c.local);
            ASSERT_EQ(player.Start(0), 1);
            ASSERT_EQ(player.WaitFor(60000), 0);
            EXPECT_NE(stream.params.flvFile, nullptr);  // published until the close
        }
        EXPECT_EQ(stream.params.flvFile, nullptr);
        EXPECT_EQ(engine.Count(), 0u);
        EXPECT_EQ(stream.status.Texts(), c.texts);
        stream.params.engine = nullptr;
    }
}

TEST_F(Player, PlugInCloseReturnsPromptlyWhileTheServerStalls)
{
    auto file = flvfixture::File({{flv::kTagScript, 0, Body(10, 1)},
                                  {flv::kTagVideo, 0, Body(20, 2)},
                                  {flv::kTagVideo, 10, Body(20, 3)},
                                  {flv::kTagVideo, 20, Body(20000, 4)}});
    ASSERT_TRUE(flvparse::WriteFile(dir.File("stall.flv"), file));
    flvfixture::Peer server({"/usr/bin/python3", std::string(FLV_TEST_SCRIPTS) + "/flvserver.py", "--root",
                             dir.Path(), "--stall-after", std::to_string(file.size() - 10000)});
    ASSERT_NE(server.Port(), 0);
    LoadedPlugin plugin("flvsource.so");
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    EXPECT_EQ(plugin.Entry(kVideoPropertiesEntry), nullptr);

    TagRecorder engine(stream.params);
    stream.params.engine = &engine;
    Name("http://127.0.0.1:" + std::to_string(server.Port()) + "/stall.flv");
    plugin.Open(&stream.params);
    ASSERT_EQ(stream.params.status, 1) << stream.status.Last();
    CFlvFile* reader = stream.params.flvFile;
    plugin.Open(&stream.params);  // a second open changes nothing
    EXPECT_EQ(stream.params.flvFile, reader);
    ASSERT_TRUE(netpeers::Eventually([&] { return engine.Count() >= 2; }));

    // The read of the last tag waits on the server; the close ends it.
    int64_t start = MonotonicMs();
    plugin.Close(&stream.params);
    EXPECT_LT(MonotonicMs() - start, 10000);
    EXPECT_EQ(stream.params.flvFile, nullptr);
    EXPECT_EQ(engine.Count(), 2u);
    EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();
    plugin.Close(&stream.params);
    stream.params.engine = nullptr;
}
