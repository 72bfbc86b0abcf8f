#include "cache.h"
#include "clients.h"
#include "flvtag.h"
#include "gateway.h"
#include "platform/clock.h"
#include "relaytest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

const uint32_t kLoopback = inet_addr("127.0.0.1");

// The tag records a viewer received, split at their sizes (no stream head in front).
std::vector<Bytes> SplitTags(const Bytes& stream)
{
    std::vector<Bytes> tags;
    size_t at = 0;
    while (at + 11 <= stream.size()) {
        size_t size = 11 + static_cast<size_t>(ReadBigEndian24(&stream[at + 1])) + 4;
        if (at + size > stream.size())
            break;
        tags.emplace_back(stream.begin() + at, stream.begin() + at + size);
        at += size;
    }
    return tags;
}

class ClientsTest : public ::testing::Test {
protected:
    // A viewer in the list; returns the viewer's end of the connection.
    SOCKET AddViewer(CClient** added = nullptr, CGateway* gateway = nullptr)
    {
        auto [relaySide, viewer] = TcpPair();
        SetSendTimeout(relaySide, kViewerSendTimeoutMs);
        auto* client = new CClient(relaySide, kLoopback);
        clients.Add(client, gateway);
        if (added)
            *added = client;
        return viewer;
    }
    void Broadcast(Bytes tag, CGateway* gateway = nullptr)
    {
        clients.Broadcast(tag.data(), static_cast<int32_t>(tag.size()), gateway);
    }
    int32_t Count()
    {
        int32_t count = -1;
        clients.Count(count);
        return count;
    }

    CClients clients;
};

TEST(FlvTag, Kinds)
{
    struct Case {
        const char* name;
        Bytes tag;
        TagKind kind;
    };
    const Case cases[] = {
        {"AAC sequence header", FlvTag(8, 0, {0xAF, 0x00, 0x12, 0x10}), TagKind::AudioConfig},
        {"AAC frame", FlvTag(8, 0, {0xAF, 0x01, 0x21}), TagKind::Audio},
        {"MP3 frame starting 00", FlvTag(8, 0, {0x2F, 0x00, 0xFF}), TagKind::Audio},
        {"AAC tag of one byte", FlvTag(8, 0, {0xAF}), TagKind::Audio},
        {"audio DataSize 0", FlvTag(8, 0, {}), TagKind::Audio},
        {"AVC sequence header (FrameType 1)", FlvTag(9, 0, {0x17, 0x00, 0, 0, 0, 1}), TagKind::VideoConfig},
        {"AVC key frame", FlvTag(9, 0, {0x17, 0x01, 0, 0, 0, 9}), TagKind::VideoKey},
        {"AVC inter frame", FlvTag(9, 0, {0x27, 0x01, 0, 0, 0, 9}), TagKind::VideoOther},
        {"AVC end of sequence", FlvTag(9, 0, {0x17, 0x02, 0, 0, 0}), TagKind::VideoOther},
        {"H.263 key frame", FlvTag(9, 0, {0x12, 0x00, 0x00, 0x84}), TagKind::VideoKey},
        {"H.263 inter frame", FlvTag(9, 0, {0x22, 0x00, 0x00, 0x86}), TagKind::VideoOther},
        {"H.263 disposable frame", FlvTag(9, 0, {0x32, 0x00}), TagKind::VideoOther},
        {"video DataSize 0", FlvTag(9, 0, {}), TagKind::VideoOther},
        {"script data", FlvTag(0x12, 0, {0x02, 0x00}), TagKind::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClassifyTag(c.tag.data(), static_cast<int32_t>(c.tag.size())), c.kind) << c.name;
}

TEST_F(ClientsTest, EachViewerGetsItsOwnClockWithTheTopByteInTimestampExtended)
{
    struct Case {
        int64_t elapsedMs;
        Bytes stamp;  // bytes 4 to 7
    };
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {1000, {0x00, 0x03, 0xE8, 0x00}},
        {0x00FFFFFF, {0xFF, 0xFF, 0xFF, 0x00}},
        {0x01000005, {0x00, 0x00, 0x05, 0x01}},  // past 4 h 39 min: no wrap
        {0x12345678, {0x34, 0x56, 0x78, 0x12}},
    };
    std::vector<CClient*> added(std::size(cases));
    std::vector<SOCKET> viewers;
    for (CClient*& client : added)
        viewers.push_back(AddViewer(&client));
    const Bytes tag = FlvTag(8, 0x00ABCDEF, {0xAF, 0x01, 0x10, 0x20, 0x30});

    // Retried until the clock did not tick during the broadcast, so each value is exact.
    bool exact = false;
    for (int attempt = 0; attempt < 200 && !exact; ++attempt) {
        int64_t now = MonotonicMs();
        for (size_t i = 0; i < added.size(); ++i)
            added[i]->connectTime = now - cases[i].elapsedMs;
        Broadcast(tag);
        exact = MonotonicMs() == now;
        for (size_t i = 0; i < viewers.size(); ++i) {
            Bytes got = ReceiveBytes(viewers[i], tag.size());
            ASSERT_EQ(got.size(), tag.size());
            Bytes expected = tag;
            std::copy(cases[i].stamp.begin(), cases[i].stamp.end(), expected.begin() + 4);
            if (exact) {
                EXPECT_EQ(got, expected) << "viewer clock " << cases[i].elapsedMs;
            }
        }
    }
    EXPECT_TRUE(exact);
    for (SOCKET viewer : viewers)
        CloseSocket(viewer);
}

TEST_F(ClientsTest, AFailedSendDropsOnlyThatViewer)
{
    SOCKET gone = AddViewer();
    SOCKET stays = AddViewer();
    // Reset, not a polite close: the relay's next send to it fails.
    linger reset{1, 0};
    setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    CloseSocket(gone);
    usleep(50000);

    const Bytes tag = FlvTag(8, 0, {0x2F, 0x01, 0x02});
    Broadcast(tag);
    EXPECT_EQ(Count(), 1);
    Bytes got = ReceiveBytes(stays, tag.size());
    ASSERT_EQ(got.size(), tag.size());
    EXPECT_EQ(Bytes(got.begin() + 11, got.end()), Bytes(tag.begin() + 11, tag.end()));
    CloseSocket(stays);
}

TEST_F(ClientsTest, AViewerThatStopsReadingIsDroppedAfterTheSendTimeOut)
{
    auto [relaySide, stalled] = TcpPair();
    SetSendTimeout(relaySide, kViewerSendTimeoutMs);
    clients.Add(new CClient(relaySide, kLoopback));
    SOCKET reader = AddViewer();
    for (CClient* client : clients.viewers)
        client->needsKeyFrame = false;

    std::atomic<size_t> received{0};
    std::atomic<bool> done{false};
    std::thread readerThread([&] {
        std::vector<uint8_t> buffer(1 << 16);
        while (!done) {
            if (!WaitReadable(reader, 100))
                continue;
            long got = ReceiveSome(reader, buffer.data(), buffer.size());
            if (got <= 0)
                break;
            received += static_cast<size_t>(got);
        }
    });

    const Bytes tag = FlvTag(9, 0, Bytes(256 * 1024, 0x27));
    size_t sent = 0;
    int64_t start = MonotonicMs();
    while (Count() == 2 && MonotonicMs() - start < 120000) {
        Broadcast(tag);
        sent += tag.size();
    }
    EXPECT_EQ(Count(), 1) << "the stalled viewer is still in the list";
    // The reader got every tag, the stalled viewer's time-out notwithstanding.
    EXPECT_TRUE(Eventually([&] { return received == sent; }, 20000)) << received << " of " << sent;
    done = true;
    readerThread.join();
    CloseSocket(reader);
    CloseSocket(stalled);
}

// The last body byte of each tag record received (3 for an empty tag).
std::vector<int> TagIds(SOCKET s)
{
    std::vector<int> ids;
    for (const Bytes& tag : SplitTags(ReceiveBytes(s, 1 << 16)))
        ids.push_back(tag.size() > 15 ? tag[tag.size() - 5] : 3);
    return ids;
}

TEST_F(ClientsTest, NewViewerGetsVideoFromItsFirstKeyFrameAndEverythingElseAtOnce)
{
    // Tags are told apart by their last body byte.
    const std::vector<Bytes> stream = {
        FlvTag(0x12, 0, {0x02, 1}),              // 0 script
        FlvTag(8, 0, {0xAF, 0x01, 2}),           // 1 audio
        FlvTag(9, 0, {0x27, 0x01, 0, 0, 0, 3}),  // 2 inter frame
        FlvTag(9, 0, {}),                        // 3 empty video tag
        FlvTag(9, 0, {0x17, 0x00, 0, 0, 0, 4}),  // 4 AVC sequence header
        FlvTag(9, 0, {0x27, 0x01, 0, 0, 0, 5}),  // 5 inter frame
        FlvTag(9, 0, {0x17, 0x01, 0, 0, 0, 6}),  // 6 key frame
        FlvTag(9, 0, {0x27, 0x01, 0, 0, 0, 7}),  // 7 inter frame
        FlvTag(8, 0, {0xAF, 0x01, 8}),           // 8 audio
        FlvTag(9, 0, {0x27, 0x01, 0, 0, 0, 9}),  // 9 inter frame
    };
    SOCKET early = AddViewer();
    SOCKET late = INVALID_SOCKET;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (i == 7)
            late = AddViewer();  // joins after the key frame
        Broadcast(stream[i]);
    }
    clients.Clear();
    EXPECT_EQ(TagIds(early), (std::vector<int>{1, 2, 4, 6, 7, 8, 9}));
    EXPECT_EQ(TagIds(late), (std::vector<int>{8}));
    CloseSocket(early);
    CloseSocket(late);
}

TEST_F(ClientsTest, QueueIsFlushedInArrivalOrderAndEmptied)
{
    SOCKET viewer = AddViewer();
    CCache cache;
    for (uint8_t id : {1, 2, 3}) {
        Bytes tag = FlvTag(8, 0, {0x2F, id});
        cache.Add(new CBlock(tag.data(), tag.data() + 12, static_cast<int32_t>(tag.size()) - 12));
    }
    cache.Flush(&clients);
    EXPECT_TRUE(cache.blocks.empty());
    clients.Clear();
    EXPECT_EQ(TagIds(viewer), (std::vector<int>{1, 2, 3}));
    CloseSocket(viewer);
}

TEST_F(ClientsTest, ViewerThatJoinedBeforeAnyHeadGetsTheHeadBeforeItsFirstTag)
{
    RelaySettings settings{};
    CCache cache;
    settings.cache = &cache;
    CGateway gateway(&settings);
    ASSERT_EQ(settings.listening, 1);
    gateway.Start(0);

    SOCKET early = AddViewer(nullptr, &gateway);
    EXPECT_FALSE(WaitReadable(early, 100));  // nothing to send yet

    const Bytes config = FlvTag(8, 300, {0xAF, 0x00, 0x12, 0x10});
    Bytes configAtZero = config;
    configAtZero[4] = configAtZero[5] = configAtZero[6] = 0;
    SOCKET encoder = ConnectLocal(BoundPort(gateway.listener));
    ASSERT_TRUE(SendBytes(encoder, Concat({FlvHead(), config})));
    ASSERT_TRUE(Eventually([&] {
        CMonitorLock hold(gateway.headLock);
        return gateway.audioConfig != nullptr;
    }));

    // A viewer that joins now gets the head at once, before it is in the list.
    SOCKET late = AddViewer(nullptr, &gateway);
    EXPECT_EQ(ReceiveBytes(late, 49 + config.size()), Concat({FlvHead(), configAtZero}));

    const Bytes frame = FlvTag(8, 0, {0xAF, 0x01, 0x55});
    Broadcast(frame, &gateway);
    Bytes got = ReceiveBytes(early, 49 + config.size() + frame.size());
    ASSERT_EQ(got.size(), 49 + config.size() + frame.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 49 + config.size()), Concat({FlvHead(), configAtZero}));
    EXPECT_EQ(got[49 + config.size() + 11], 0xAF);
    EXPECT_EQ(ReceiveBytes(late, frame.size()).size(), frame.size());
    EXPECT_EQ(Count(), 2);

    gateway.SignalStop();
    gateway.CloseListener();
    EXPECT_EQ(gateway.WaitFor(20000), 0);
    CloseSocket(encoder);
    CloseSocket(early);
    CloseSocket(late);
}

}  // namespace
