#include "flvengine.h"
#include "flvfilefill.h"
#include "flvparse.h"
#include "netpeers.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "pullsink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testkit::Eventually;
using netpeers::Reader;

namespace {

// What every viewer gets first, byte for byte.
const std::string kResponseHead =
    "HTTP/1.1 200 OK\r\nCache-Control: nocache\r\nContent-Type: flv-application/octet-stream\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n";
const std::string kRequest = "GET /stream.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class PullSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stream.SetAudioFormat(2, 44100);
        auto& p = stream.params;
        CopyText(p.host, "127.0.0.1");
        p.port = testkit::FreePort();
        p.haveAudio = 1;
        p.haveVideo = 1;
        writer.Init(&p);
        p.flvEngine = &writer;
    }
    void TearDown() override { StopSink(); }

    void StartSink(int maxClients = 0)
    {
        stream.params.maxClients = maxClients;
        sink = std::make_unique<CPullSink>(&stream.params);
        ASSERT_EQ(stream.params.status, 1) << stream.status.Last();
        port = BoundPort(sink->listener);
        sink->Start();
    }
    void StopSink()
    {
        if (sink) {
            sink->Stop();
            sink.reset();
        }
    }
    int Count() { return LoadShared(stream.params.clientCount); }

    // A viewer that sends request and is listed once the sink has taken it.
    std::unique_ptr<Reader> Viewer(const std::string& request = kRequest)
    {
        int before = Count();
        auto viewer = Reader::Connect(port);
        EXPECT_TRUE(viewer);
        if (!viewer)
            return viewer;
        if (!request.empty())
            viewer->Send(request);
        EXPECT_TRUE(Eventually([&] { return Count() == before + 1; })) << Count();
        return viewer;
    }

    // The viewer's FLV stream after its response head, which must be exactly the expected one.
    flvparse::Stream StreamOf(Reader& viewer, size_t tags)
    {
        flvparse::Stream s;
        EXPECT_TRUE(Eventually([&] {
            auto split = flvparse::SplitHttp(viewer.Bytes());
            s = flvparse::Parse(split.body);
            return !split.head.empty() && s.tags.size() >= tags;
        })) << viewer.Size();
        EXPECT_EQ(flvparse::SplitHttp(viewer.Bytes()).head, kResponseHead);
        EXPECT_EQ(s.error, "");
        return s;
    }

    TestStream stream;
    CFlvEngine writer;
    std::unique_ptr<CPullSink> sink;
    uint16_t port = 0;
};

TEST_F(PullSinkTest, ViewerGetsTheResponseHeadThenItsStreamStartAtTheNextFrame)
{
    StartSink();
    auto viewer = Viewer();
    ASSERT_TRUE(Eventually([&] { return viewer->Size() >= kResponseHead.size(); }));
    // Nothing more until there is a frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(viewer->Bytes(), std::vector<uint8_t>(kResponseHead.begin(), kResponseHead.end()));
    EXPECT_EQ(kResponseHead.size(), 87u + 32u);
    const uint8_t frame[] = {1, 2, 3, 4};
    sink->SendAudio(frame, 4, MonotonicUs());
    sink->SendVideo(frame, 4, 1, MonotonicUs());
    auto s = StreamOf(*viewer, 3);
    EXPECT_EQ(s.TypeFlags(), 0x05);
    ASSERT_EQ(s.tags.size(), 3u);
    EXPECT_EQ(s.tags[0].type, 0x12);
    EXPECT_EQ(s.tags[1].type, 8);
    EXPECT_EQ(s.tags[2].type, 9);
    EXPECT_EQ(s.tags[2].Payload(), std::vector<uint8_t>(frame, frame + 4));
}

// A viewer that joins gets no sound from before its first tag: the engine's sound trails its picture by
// the audio encoder's delay, and stamped at the viewer's start it would crowd onto its first
// milliseconds.
TEST_F(PullSinkTest, SoundFromBeforeAViewersFirstTagIsLeftOut)
{
    StartSink();
    auto viewer = Viewer();
    const uint8_t frame[] = {1, 2, 3, 4};
    const int64_t nowUs = MonotonicUs();
    sink->SendAudio(frame, 4, nowUs - 50000);  // made before the viewer connected
    sink->SendVideo(frame, 4, 1, nowUs + 100000);
    sink->SendAudio(frame, 4, nowUs + 100000 - 23000);  // made before its first tag
    sink->SendAudio(frame, 4, nowUs + 100000);
    sink->SendAudio(frame, 4, nowUs + 123000);
    sink->SendVideo(frame, 4, 0, nowUs + 140000);  // the last: everything before it has come
    auto s = StreamOf(*viewer, 5);
    ASSERT_EQ(s.tags.size(), 5u);
    EXPECT_EQ(s.tags[1].type, 9);
    EXPECT_EQ(s.tags[2].type, 8);
    EXPECT_EQ(s.tags[3].type, 8);
    EXPECT_EQ(s.tags[4].type, 9);
    EXPECT_EQ(s.tags[2].Time(), s.tags[1].Time());
    EXPECT_EQ(s.tags[3].Time(), s.tags[1].Time() + 23);
}

TEST_F(PullSinkTest, AnyRequestSplitOddOrSilentGetsTheSameStream)
{
    StartSink();
    std::vector<std::unique_ptr<Reader>> viewers;
    viewers.push_back(Viewer("POST /anything?x=1 HTTP/1.0\r\n\r\n"));
    viewers.push_back(Viewer(std::string("\x01\x02garbage", 9)));
    // The read ends with the first bytes; the rest of a split request is never read.
    viewers.push_back(Viewer("GET /str"));
    viewers.back()->Send("eam.flv HTTP/1.1\r\n\r\n");
    // A client that says nothing is listed after the request wait and does not keep others out.
    viewers.push_back(Viewer(""));
    viewers.push_back(Viewer());
    const uint8_t frame[] = {9, 8, 7};
    sink->SendAudio(frame, 3, MonotonicUs());
    for (auto& v : viewers) {
        auto s = StreamOf(*v, 2);
        ASSERT_EQ(s.tags.size(), 2u);
        EXPECT_EQ(s.tags[1].Payload(), std::vector<uint8_t>(frame, frame + 3));
    }
}

// The TCP sockets of this process that listen (state 0A in /proc/net/tcp).
size_t ListeningSockets()
{
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        count += state == "0A" && inodes.count(inode);
    }
    return count;
}

TEST_F(PullSinkTest, ListeningFailsWithATextAndLeavesNothingListening)
{
    enum class Port { Taken, Free, Zero, AboveSixteenBitsZero };
    struct Case {
        const char* name;
        const char* host;
        Port port;
        const char* text;
    } cases[] = {
        {"port in use", "127.0.0.1", Port::Taken, "Address already in use"},
        {"address not local", "192.0.2.1", Port::Free, "Cannot assign requested address"},
        // A stored host index past the list of addresses leaves the host empty: that is no address,
        // not every address.
        {"no address", "", Port::Free, "Cannot assign requested address"},
        {"port 0", "127.0.0.1", Port::Zero, "Cannot listen on port 0."},
        {"port 65536", "127.0.0.1", Port::AboveSixteenBitsZero, "Cannot listen on port 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET taken = ListenTcp("127.0.0.1", 0, 1);
        size_t listening = ListeningSockets();
        ASSERT_GE(listening, 1u);
        CopyText(stream.params.host, c.host);
        uint16_t free = testkit::FreePort();
        int32_t ports[] = {BoundPort(taken), free, 0, 65536};
        stream.params.port = ports[int(c.port)];
        stream.params.status = 7;
        stream.status.Clear();
        CPullSink failing(&stream.params);
        EXPECT_EQ(stream.params.status, 0);
        EXPECT_EQ(stream.status.Last(), c.text);
        EXPECT_EQ(failing.listener, INVALID_SOCKET);
        EXPECT_EQ(ListeningSockets(), listening);
        SOCKET probe = ConnectTcp(inet_addr("127.0.0.1"), free, 10000);
        EXPECT_EQ(probe, INVALID_SOCKET) << "something listens on the port";
        CloseSocket(probe);
        // The accept thread still runs and still ends at once.
        failing.Start();
        int64_t start = MonotonicMs();
        failing.Stop();
        EXPECT_LT(MonotonicMs() - start, 10000);
        CloseSocket(taken);
    }
}

TEST_F(PullSinkTest, StopEndsTheAcceptThreadWhereverItWaits)
{
    struct Case {
        const char* name;
        bool silentClient;
    } cases[] = {{"in accept", false}, {"in a silent client's request read", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSink();
        std::unique_ptr<Reader> silent;
        if (c.silentClient)
            silent = Reader::Connect(port);
        // Let the thread reach its wait: the first accept comes a second after Start.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        int64_t start = MonotonicMs();
        sink->Stop();
        EXPECT_LT(MonotonicMs() - start, 10000);
        sink.reset();
        EXPECT_EQ(Count(), 0);
    }
}

TEST_F(PullSinkTest, LimitClosesTheNextConnectionUnansweredUntilAViewerLeaves)
{
    StartSink(25);
    std::vector<std::unique_ptr<Reader>> viewers;
    for (int i = 0; i < 25; ++i)
        viewers.push_back(Viewer());
    ASSERT_EQ(Count(), 25);
    auto refused = Reader::Connect(port);
    ASSERT_TRUE(refused);
    refused->Send(kRequest);
    EXPECT_TRUE(Eventually([&] { return refused->Ended(); }));
    EXPECT_EQ(refused->Size(), 0u);
    EXPECT_EQ(Count(), 25);

    // One viewer leaves; the sink notices at once and serves the next connection.
    viewers.front()->Abort();
    const uint8_t frame[] = {1};
    EXPECT_TRUE(Eventually([&] { return Count() == 24; }));
    auto next = Viewer();
    EXPECT_EQ(Count(), 25);
    sink->SendAudio(frame, 1, MonotonicUs());
    StreamOf(*next, 2);
}

TEST_F(PullSinkTest, AViewerThatLeavesIsDroppedAtOnceAndTheOthersGetEveryTag)
{
    StartSink();
    std::vector<std::unique_ptr<Reader>> viewers;
    for (int i = 0; i < 3; ++i)
        viewers.push_back(Viewer());
    const uint8_t first[] = {1, 1}, second[] = {2, 2};
    sink->SendAudio(first, 2, MonotonicUs());
    // The viewer that leaves is let go as soon as it hangs up, before any further frame.
    viewers[0]->Abort();
    EXPECT_TRUE(Eventually([&] { return Count() == 2; })) << Count();
    sink->SendAudio(second, 2, MonotonicUs());
    EXPECT_EQ(Count(), 2);
    for (int i = 1; i < 3; ++i) {
        auto s = StreamOf(*viewers[i], 3);
        ASSERT_EQ(s.tags.size(), 3u);
        EXPECT_EQ(s.tags[2].Payload(), std::vector<uint8_t>(second, second + 2));
    }
}

TEST_F(PullSinkTest, StalledAndSlowViewersAreDroppedWhileANormalOneGetsEveryTagOnTime)
{
    // About 6.4 MB/s: numbered key frames of 64 KB, 100 a second, as an encoder delivers them.
    constexpr size_t kFrameBytes = 64 * 1024;
    constexpr int kFramesPerSecond = 100;
    constexpr size_t kRate = kFrameBytes * kFramesPerSecond;
    StartSink();
    SOCKET stalled = netpeers::ConnectStalled(port);
    ASSERT_NE(stalled, INVALID_SOCKET);
    ASSERT_TRUE(SendAll(stalled, kRequest.data(), kRequest.size()));
    ASSERT_TRUE(Eventually([&] { return Count() == 1; }));
    auto slow = Reader::Connect(port, kRate / 4);
    ASSERT_TRUE(slow);
    slow->Send(kRequest);
    ASSERT_TRUE(Eventually([&] { return Count() == 2; }));
    auto normal = Viewer();

    std::vector<uint8_t> frame(kFrameBytes);
    uint32_t sent = 0;
    int64_t longestSend = 0;
    int64_t start = MonotonicMs();
    while (Count() > 1 && MonotonicMs() - start < 60000) {
        std::memcpy(frame.data(), &sent, 4);
        int64_t before = MonotonicMs();
        sink->SendVideo(frame.data(), int(frame.size()), 1, MonotonicUs());
        longestSend = std::max(longestSend, MonotonicMs() - before);
        ++sent;
        int64_t wait = start + int64_t{sent} * 1000 / kFramesPerSecond - MonotonicMs();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    EXPECT_EQ(Count(), 1) << "the stalled or the slow viewer is still listed";
    // The encoding thread never waited for anybody's socket.
    EXPECT_LT(longestSend, int64_t(kSendTimeoutMs) / 2);
    auto s = StreamOf(*normal, 1 + sent);
    ASSERT_EQ(s.tags.size(), 1 + sent);
    size_t headSize = flvparse::SplitHttp(normal->Bytes()).head.size();
    int64_t longestGap = 0;
    int64_t previous = -1;
    for (uint32_t i = 0; i < sent; ++i) {
        const flvparse::Tag& tag = s.tags[1 + i];
        uint32_t number;
        std::memcpy(&number, tag.Payload().data(), 4);
        ASSERT_EQ(number, i) << "a tag was lost or reordered";
        int64_t arrived = normal->ArrivalOf(headSize + tag.offset + 11 + tag.dataSize + 3);
        if (previous >= 0)
            longestGap = std::max(longestGap, arrived - previous);
        previous = arrived;
    }
    EXPECT_LT(longestGap, int64_t(kSendTimeoutMs) / 2) << "the normal viewer waited for the others";
    // The slow viewer was closed, not merely forgotten.
    EXPECT_TRUE(Eventually([&] { return slow->Ended(); }));
    CloseSocket(stalled);
}

// Connections that never send their request wait on their own: each one ahead costs a real viewer
// only its turn at the accept thread, a second.
TEST_F(PullSinkTest, SilentConnectionsDoNotHoldTheDoorForARealViewer)
{
    StartSink();
    std::vector<std::unique_ptr<Reader>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(Reader::Connect(port));
        ASSERT_TRUE(silent.back());
    }
    auto viewer = Reader::Connect(port);
    ASSERT_TRUE(viewer);
    int64_t connected = MonotonicMs();
    viewer->Send(kRequest);
    std::atomic<bool> stop{false};
    std::thread encoder([&] {
        const uint8_t frame[] = {5};
        while (!stop) {
            sink->SendAudio(frame, 1, MonotonicUs());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ASSERT_TRUE(Eventually([&] { return viewer->Size() > 0; }, 60000));
    int64_t firstBytes = MonotonicMs() - connected;
    // And its stream follows as soon as its request is in.
    EXPECT_TRUE(Eventually([&] { return flvparse::Parse(flvparse::SplitHttp(viewer->Bytes()).body).tags.size() >= 2; }, 60000));
    int64_t firstTags = MonotonicMs() - connected;
    stop = true;
    encoder.join();
    // Six turns of a second each; the old accept thread took 2 s more for every silent one.
    EXPECT_LT(firstBytes, 8000);
    EXPECT_LT(firstTags, 8000);
    for (auto& s : silent)
        EXPECT_GT(s->Size(), 0u) << "a silent connection was never answered";
}

TEST_F(PullSinkTest, FileRelayGivesEachViewerTheHeadAndItsOwnTimestamps)
{
    // A small file: onMetaData first, then three tags.
    std::vector<uint8_t> file{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    auto add = [&](std::vector<uint8_t> record) { file.insert(file.end(), record.begin(), record.end()); };
    add(flvfill::Record(0x12, 0, 0, {0x02, 0, 2, 'h', 'i'}));
    add(flvfill::Record(9, 0, 0, {0x12, 0xA, 0xB}));
    add(flvfill::Record(8, 40, 0x03, {0x2F, 0xC}));
    add(flvfill::Record(9, 80, 0, {0x22, 0xD}));
    auto memory = flvfill::MemoryFile::From(file);
    CFlvFile reader;
    ASSERT_TRUE(memory.LoadHead(reader));

    StartSink();
    // No reader: nothing is sent to anyone.
    auto early = Viewer();
    EXPECT_EQ(sink->SendTag(), -1);
    early->Abort();
    stream.params.flvFile = &reader;
    EXPECT_TRUE(Eventually([&] {
        memory.LoadTag(reader, 0);
        sink->SendTag();
        return Count() == 0;
    }));

    auto first = Viewer();
    sink->ForEachClient([](CClient& client) { client.connectTime -= 7000LL * 1000; });  // connected 7 s ago
    memory.LoadTag(reader, 0);
    sink->SendTag();
    // The second viewer joins between two tags: it gets the head and the next tag, not the one before;
    // the inter frame after it waits for that viewer's first key frame, which the file gives again.
    auto second = Viewer();
    memory.LoadTag(reader, 1);
    sink->SendTag();
    memory.LoadTag(reader, 2);
    sink->SendTag();
    memory.LoadTag(reader, 0);
    sink->SendTag();

    auto a = StreamOf(*first, 5);
    auto b = StreamOf(*second, 3);
    // The head is the file's own, first tag and all.
    std::vector<uint8_t> head(file.begin(), file.begin() + 13 + 11 + 5 + 4);
    auto bodyA = flvparse::SplitHttp(first->Bytes()).body;
    EXPECT_EQ(std::vector<uint8_t>(bodyA.begin(), bodyA.begin() + long(head.size())), head);
    ASSERT_EQ(a.tags.size(), 5u);
    ASSERT_EQ(b.tags.size(), 3u);
    EXPECT_EQ(a.tags[0].body, b.tags[0].body);
    EXPECT_EQ(a.tags[1].body, (std::vector<uint8_t>{0x12, 0xA, 0xB}));
    EXPECT_EQ(a.tags[3].body, (std::vector<uint8_t>{0x22, 0xD}));
    // Same tags for both apart from the time, which counts from each viewer's connection; a file's
    // TimestampExtended does not survive into a viewer's clock.
    const std::pair<size_t, size_t> same[] = {{2, 1}, {4, 2}};
    for (auto [k, m] : same) {
        EXPECT_EQ(a.tags[k].body, b.tags[m].body);
        EXPECT_GE(a.tags[k].Time(), 7000u);
        EXPECT_LT(a.tags[k].Time(), 7000u + 20000u);
        EXPECT_LT(b.tags[m].Time(), 7000u);
    }
    EXPECT_EQ(b.tags[1].body, (std::vector<uint8_t>{0x2F, 0xC}));
    EXPECT_EQ(b.tags[1].timestampExtended, 0);
    EXPECT_EQ(b.tags[2].body, (std::vector<uint8_t>{0x12, 0xA, 0xB}));
    EXPECT_EQ(b.tags[1].timestampExtended, 0);
}

}  // namespace
