#include "cache.h"
#include "clients.h"
#include "flvformat.h"
#include "gateway.h"
#include "platform/clock.h"
#include "relaytest.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <thread>

namespace {

const uint32_t kLoopback = inet_addr("127.0.0.1");

// Reads tag records until one whose last body byte is last has come (or 10 s passed).
std::vector<Bytes> TagsUntil(SOCKET s, uint8_t last)
{
    Bytes stream;
    int64_t deadline = MonotonicMs() + 10000;
    while (MonotonicMs() < deadline) {
        std::vector<Bytes> tags = SplitTags(stream);
        if (!tags.empty() && tags.back().size() > 15 && tags.back()[tags.back().size() - 5] == last)
            return tags;
        if (!WaitReadable(s, 100))
            continue;
        uint8_t buffer[4096];
        long got = ReceiveSome(s, buffer, sizeof buffer);
        if (got <= 0)
            break;
        stream.insert(stream.end(), buffer, buffer + got);
    }
    return SplitTags(stream);
}

class ClientsTest : public ::testing::Test {
protected:
    // A viewer in the list; returns the viewer's end of the connection.
    SOCKET AddViewer(CClient** added = nullptr, CGateway* gateway = nullptr)
    {
        auto [relaySide, viewer] = TcpPair();
        auto* client = new CClient(relaySide, kLoopback);
        client->needsKeyFrame = keyFrameFirst;
        clients.Add(client, [gateway] { return gateway ? gateway->HeadBlocks() : StreamHead(); });
        if (added)
            *added = client;
        return viewer;
    }
    void Broadcast(const Bytes& tag, CGateway* gateway = nullptr, uint32_t epoch = 1)
    {
        CBlock block(tag.data(), tag.data() + 12, static_cast<int32_t>(tag.size()) - 12, epoch);
        clients.Broadcast(block, gateway ? gateway->HeadBlocks() : StreamHead());
    }
    int32_t Count()
    {
        int32_t count = -1;
        clients.Count(count);
        return count;
    }

    bool keyFrameFirst = true;
    CClients clients;
};

TEST(FlvTag, Kinds)
{
    struct Case {
        const char* name;
        Bytes tag;
        flv::TagKind kind;
    };
    const Case cases[] = {
        {"AAC sequence header", FlvTag(8, 0, {0xAF, 0x00, 0x12, 0x10}), flv::TagKind::AudioConfig},
        {"AAC frame", FlvTag(8, 0, {0xAF, 0x01, 0x21}), flv::TagKind::Audio},
        {"MP3 frame starting 00", FlvTag(8, 0, {0x2F, 0x00, 0xFF}), flv::TagKind::Audio},
        {"AAC tag of one byte", FlvTag(8, 0, {0xAF}), flv::TagKind::Audio},
        {"audio DataSize 0", FlvTag(8, 0, {}), flv::TagKind::Audio},
        {"AVC sequence header (FrameType 1)", FlvTag(9, 0, {0x17, 0x00, 0, 0, 0, 1}), flv::TagKind::VideoConfig},
        {"AVC key frame", FlvTag(9, 0, {0x17, 0x01, 0, 0, 0, 9}), flv::TagKind::VideoKey},
        {"AVC inter frame", FlvTag(9, 0, {0x27, 0x01, 0, 0, 0, 9}), flv::TagKind::VideoOther},
        {"AVC end of sequence", FlvTag(9, 0, {0x17, 0x02, 0, 0, 0}), flv::TagKind::VideoOther},
        {"H.263 key frame", FlvTag(9, 0, {0x12, 0x00, 0x00, 0x84}), flv::TagKind::VideoKey},
        {"H.263 inter frame", FlvTag(9, 0, {0x22, 0x00, 0x00, 0x86}), flv::TagKind::VideoOther},
        {"H.263 disposable frame", FlvTag(9, 0, {0x32, 0x00}), flv::TagKind::VideoOther},
        {"video DataSize 0", FlvTag(9, 0, {}), flv::TagKind::VideoOther},
        {"script data", FlvTag(0x12, 0, {0x02, 0x00}), flv::TagKind::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flv::ClassifyTag(c.tag.data(), static_cast<int32_t>(c.tag.size())), c.kind) << c.name;
}

TEST_F(ClientsTest, ViewerTimeStartsAtZeroKeepsTheEncodersSpacingAndNeverGoesBackOnANewEncoderOrClock)
{
    keyFrameFirst = false;
    struct Step {
        int epoch;            // the encoder connection
        uint32_t encoderMs;   // Timestamp with TimestampExtended as its top byte
        bool lateJoinsBefore;
        int64_t early;        // the times each viewer must read
        int64_t late;         // -1: not a viewer yet
    };
    const int64_t e = 0x01000031 - 5000;  // the early viewer's latest time before the new encoder
    const int64_t l = 0x01000031 - 5053;
    const Step steps[] = {
        {1, 5000, false, 0, -1},
        {1, 5026, false, 26, -1},
        {1, 5013, false, 13, -1},     // a video tag a little behind the audio keeps its place
        {1, 5053, true, 53, 0},       // the late viewer's clock starts at its own first tag
        {1, 0x01000005, false, 0x01000005 - 5000, 0x01000005 - 5053},  // TimestampExtended counts
        {1, 0x01000031, false, e, l},
        // A new encoder starts again from 0: both viewers go on a millisecond past their latest time.
        {2, 0, false, e + 1, l + 1},
        {2, 23, false, e + 24, l + 24},
        {2, 10, false, e + 11, l + 11},
        {2, 46, false, e + 47, l + 47},
        {2, 2046, false, e + 2047, l + 2047},
        {2, 1046, false, e + 1047, l + 1047},  // a second behind: still a reordering
        // The same encoder's clock goes back by more: its new time line goes on right after.
        {2, 45, false, e + 2048, l + 2048},
        {2, 68, false, e + 2071, l + 2071},
        {2, 60, false, e + 2063, l + 2063},
    };
    SOCKET early = AddViewer();
    SOCKET late = INVALID_SOCKET;
    uint8_t id = 0;
    for (const Step& step : steps) {
        if (step.lateJoinsBefore)
            late = AddViewer();
        ++id;
        Broadcast(FlvTag(8, step.encoderMs, {0xAF, 0x01, id}), nullptr, static_cast<uint32_t>(step.epoch));
    }
    std::vector<Bytes> earlyTags = TagsUntil(early, id);
    std::vector<Bytes> lateTags = TagsUntil(late, id);
    ASSERT_EQ(earlyTags.size(), std::size(steps));
    ASSERT_EQ(lateTags.size(), std::size(steps) - 3);
    size_t lateIndex = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(flv::ReadTimestamp(earlyTags[i].data()), static_cast<uint32_t>(steps[i].early)) << "tag " << i;
        if (steps[i].late >= 0) {
            EXPECT_EQ(flv::ReadTimestamp(lateTags[lateIndex].data()), static_cast<uint32_t>(steps[i].late))
                << "tag " << i;
            ++lateIndex;
        }
        // Nothing but the time is changed.
        Bytes sent = FlvTag(8, 0, {0xAF, 0x01, static_cast<uint8_t>(i + 1)});
        EXPECT_EQ(Bytes(earlyTags[i].begin() + 8, earlyTags[i].end()), Bytes(sent.begin() + 8, sent.end()));
    }
    CloseSocket(early);
    CloseSocket(late);
}

TEST_F(ClientsTest, PictureAndSoundEachKeepTheirPlaceAndOnlyAClockGoneBackForBothStartsAgain)
{
    struct Step {
        uint8_t type;
        uint8_t first;      // the body's first byte
        uint32_t encoderMs;
        int64_t viewerMs;   // -1: left out
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // An encoder stamps sound by when it was made, so the sound it sends beside a picture can lie
        // a block or two before it. A viewer that starts with that picture has no time before its
        // start: such sound is not its own, and stamping it all at the start would make a reader see
        // stamps that do not rise.
        {"sound from before the viewer's first tag",
         {{9, 0x17, 1000, 0},   // the viewer's first tag: a key frame
          {8, 0xAF, 954, -1},
          {8, 0xAF, 977, -1},
          {9, 0x27, 990, 0},    // a picture behind the start keeps it, as before
          {8, 0xAF, 1000, 0},
          {9, 0x27, 1033, 33},
          {8, 0xAF, 1023, 23}}},
        // Sound held back seconds behind the picture still follows its own kind: not a new time line.
        // A clock that goes back for picture and sound alike is one: it goes on right after.
        {"sound far behind the picture, then the clock gone back",
         {{8, 0xAF, 70000, 0},
          {9, 0x17, 70000, 0},
          {9, 0x27, 72000, 2000},
          {8, 0xAF, 70023, 23},
          {8, 0xAF, 70046, 46},
          {9, 0x27, 72033, 2033},
          {9, 0x27, 12066, 2034},
          {8, 0xAF, 12080, 2048},
          {9, 0x27, 12099, 2067},
          {8, 0xAF, 12103, 2071}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET viewer = AddViewer();
        uint8_t id = 0;
        for (const Step& step : c.steps)
            Broadcast(FlvTag(step.type, step.encoderMs, {step.first, 0x01, ++id}));
        std::vector<Bytes> tags = TagsUntil(viewer, id);
        size_t got = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].viewerMs < 0)
                continue;
            ASSERT_LT(got, tags.size()) << "tag " << i;
            EXPECT_EQ(tags[got][tags[got].size() - 5], static_cast<uint8_t>(i + 1)) << "tag " << i;
            EXPECT_EQ(flv::ReadTimestamp(tags[got].data()), static_cast<uint32_t>(c.steps[i].viewerMs)) << "tag " << i;
            ++got;
        }
        EXPECT_EQ(got, tags.size());
        CloseSocket(viewer);
    }
}

TEST_F(ClientsTest, AFailedSendDropsOnlyThatViewer)
{
    SOCKET gone = AddViewer();
    SOCKET stays = AddViewer();
    // Reset, not a polite close: the relay's next send to it fails.
    linger reset{1, 0};
    setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    CloseSocket(gone);

    // However soon the senders notice the reset (at the tag's send or before it), only that viewer
    // goes.
    const Bytes tag = FlvTag(8, 0, {0x2F, 0x01, 0x02});
    Broadcast(tag);
    EXPECT_TRUE(testkit::Eventually([&] { return Count() == 1; })) << Count();
    Bytes got = ReceiveBytes(stays, tag.size());
    ASSERT_EQ(got.size(), tag.size());
    EXPECT_EQ(Bytes(got.begin() + 11, got.end()), Bytes(tag.begin() + 11, tag.end()));
    CloseSocket(stays);
}

TEST_F(ClientsTest, AViewerThatHangsUpIsLetGoAtOnceWithoutAnyTag)
{
    for (int i = 0; i < 20; ++i)
        CloseSocket(AddViewer());
    SOCKET stays = AddViewer();
    EXPECT_TRUE(testkit::Eventually([&] { return Count() == 1; })) << Count();
    CloseSocket(stays);
    EXPECT_TRUE(testkit::Eventually([&] { return Count() == 0; })) << Count();
}

// A viewer that reads at most bytesPerSecond (0: never reads) until it is destroyed; records when
// each whole tag arrived.
class PacedReader {
public:
    PacedReader(SOCKET s, size_t bytesPerSecond) : socket_(s), rate_(bytesPerSecond)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~PacedReader()
    {
        stop_ = true;
        thread_.join();
        CloseSocket(socket_);
    }
    // Call once the reader has ended or while nothing more arrives.
    size_t TagCount() const { return tagCount_; }
    std::vector<Bytes> Tags()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return SplitTags(stream_);
    }
    std::vector<int64_t> Arrivals()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return arrivals_;
    }
    bool Closed() const { return closed_; }

private:
    void Run()
    {
        std::vector<uint8_t> buffer(1 << 16);
        int64_t start = MonotonicMs();
        size_t read = 0;
        size_t tagEnd = 0;
        while (!stop_) {
            size_t allowed = static_cast<size_t>((MonotonicMs() - start) * static_cast<int64_t>(rate_) / 1000);
            if (rate_ == 0 || read >= allowed || !WaitReadable(socket_, 10)) {
                usleep(2000);
                continue;
            }
            long got = ReceiveSome(socket_, buffer.data(), std::min(buffer.size(), allowed - read));
            if (got <= 0) {
                closed_ = true;
                break;
            }
            read += static_cast<size_t>(got);
            std::lock_guard<std::mutex> hold(mutex_);
            stream_.insert(stream_.end(), buffer.begin(), buffer.begin() + got);
            while (tagEnd + 11 <= stream_.size() && tagEnd + 15 + flv::DataSize(&stream_[tagEnd]) <= stream_.size()) {
                tagEnd += 15 + flv::DataSize(&stream_[tagEnd]);
                arrivals_.push_back(MonotonicMs());
                ++tagCount_;
            }
        }
    }

    SOCKET socket_;
    size_t rate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<size_t> tagCount_{0};
    std::mutex mutex_;
    Bytes stream_;
    std::vector<int64_t> arrivals_;
    std::thread thread_;
};

TEST_F(ClientsTest, StalledAndSlowViewersAreDroppedWhileANormalOneGetsEveryTagOnTime)
{
    keyFrameFirst = false;
    // About 6.4 MB/s: numbered tags of 64 KB, 100 a second, as an encoder sends them.
    constexpr size_t kTagBytes = 64 * 1024;
    constexpr int kTagsPerSecond = 100;
    constexpr size_t kRate = kTagBytes * kTagsPerSecond;
    auto stalled = std::make_unique<PacedReader>(AddViewer(), 0);
    auto slow = std::make_unique<PacedReader>(AddViewer(), kRate / 4);
    auto normal = std::make_unique<PacedReader>(AddViewer(), kRate * 4);

    Bytes body(kTagBytes, 0x27);
    uint32_t sent = 0;
    int64_t longestBroadcast = 0;
    int64_t start = MonotonicMs();
    while (Count() > 1 && MonotonicMs() - start < 60000) {
        std::memcpy(&body[4], &sent, 4);
        int64_t before = MonotonicMs();
        Broadcast(FlvTag(9, sent * 10, body));
        longestBroadcast = std::max(longestBroadcast, MonotonicMs() - before);
        ++sent;
        int64_t wait = start + int64_t{sent} * 1000 / kTagsPerSecond - MonotonicMs();
        if (wait > 0)
            usleep(static_cast<useconds_t>(wait * 1000));
    }
    EXPECT_EQ(Count(), 1) << "the stalled or the slow viewer is still listed";
    // The producer never waited for anybody's socket.
    EXPECT_LT(longestBroadcast, 5000);
    ASSERT_TRUE(testkit::Eventually([&] { return normal->TagCount() == sent; }, 20000))
        << normal->TagCount() << " of " << sent;
    std::vector<Bytes> tags = normal->Tags();
    std::vector<int64_t> arrivals = normal->Arrivals();
    ASSERT_EQ(tags.size(), sent);
    int64_t longestGap = 0;
    for (uint32_t i = 0; i < sent; ++i) {
        uint32_t number;
        std::memcpy(&number, &tags[i][11 + 4], 4);
        ASSERT_EQ(number, i) << "a tag was lost or reordered";
        if (i > 0)
            longestGap = std::max(longestGap, arrivals[i] - arrivals[i - 1]);
    }
    EXPECT_LT(longestGap, 5000) << "the normal viewer waited for the others";
    // The one that fell behind was closed, not merely forgotten.
    EXPECT_TRUE(testkit::Eventually([&] { return slow->Closed(); })) << "slow viewer still open";
}

TEST_F(ClientsTest, StopWithStalledViewersEndsAtOnce)
{
    keyFrameFirst = false;
    std::vector<SOCKET> stalled;
    for (int i = 0; i < 20; ++i)
        stalled.push_back(AddViewer());
    const Bytes tag = FlvTag(9, 0, Bytes(1 << 20, 0x27));
    for (int i = 0; i < 12; ++i)
        Broadcast(tag);
    // The senders are at work on every stalled viewer.
    ASSERT_TRUE(testkit::Eventually([&] {
        return std::all_of(stalled.begin(), stalled.end(), [](SOCKET s) { return WaitReadable(s, 0); });
    }));
    int64_t start = MonotonicMs();
    clients.Clear();
    EXPECT_LT(MonotonicMs() - start, 10000);
    EXPECT_EQ(Count(), 0);
    for (SOCKET s : stalled)
        CloseSocket(s);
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
        FlvTag(8, 0, {0xAF, 0x01, 10}),          // 10 audio: the end
    };
    SOCKET early = AddViewer();
    SOCKET late = INVALID_SOCKET;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (i == 7)
            late = AddViewer();  // joins after the key frame
        Broadcast(stream[i]);
    }
    auto ids = [](const std::vector<Bytes>& tags) {
        std::vector<int> found;
        for (const Bytes& tag : tags)
            found.push_back(tag.size() > 15 ? tag[tag.size() - 5] : 3);
        return found;
    };
    EXPECT_EQ(ids(TagsUntil(early, 10)), (std::vector<int>{1, 2, 4, 6, 7, 8, 9, 10}));
    EXPECT_EQ(ids(TagsUntil(late, 10)), (std::vector<int>{8, 10}));
    CloseSocket(early);
    CloseSocket(late);
}

TEST_F(ClientsTest, QueueIsFlushedInArrivalOrderAndEmptied)
{
    SOCKET viewer = AddViewer();
    CCache cache;
    for (uint8_t id : {1, 2, 3}) {
        Bytes tag = FlvTag(8, 0, {0x2F, id});
        cache.Add(CBlock(tag.data(), tag.data() + 12, static_cast<int32_t>(tag.size()) - 12));
    }
    cache.Flush(&clients);
    EXPECT_TRUE(cache.blocks.empty());
    std::vector<Bytes> tags = TagsUntil(viewer, 3);
    ASSERT_EQ(tags.size(), 3u);
    for (uint8_t id : {1, 2, 3})
        EXPECT_EQ(tags[id - 1][12], id);
    CloseSocket(viewer);
}

TEST(Cache, PumpIsWokenWhenTheGatewayHasReadAllThatCameOrWhenAnEncoderNeverPauses)
{
    CCache cache;
    Bytes small = FlvTag(9, 0, Bytes(100, 0x11));
    cache.Add(CBlock(small.data(), small.data() + 12, static_cast<int32_t>(small.size()) - 12));
    EXPECT_FALSE(cache.queued.IsSet());  // more of the same burst may follow
    cache.Publish();
    EXPECT_TRUE(cache.queued.IsSet());
    cache.queued.Reset();
    cache.Publish();
    EXPECT_FALSE(cache.queued.IsSet());  // nothing new

    // An encoder whose bytes never stop coming: its tags are not held until a pause.
    cache.Flush(nullptr);
    Bytes large = FlvTag(9, 40, Bytes(64 * 1024, 0x22));
    int added = 0;
    while (!cache.queued.IsSet() && added < 100) {
        cache.Add(CBlock(large.data(), large.data() + 12, static_cast<int32_t>(large.size()) - 12));
        ++added;
    }
    EXPECT_TRUE(cache.queued.IsSet());
    EXPECT_LE(added, 5);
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
    ASSERT_TRUE(testkit::Eventually([&] { return static_cast<bool>(gateway.HeadBlocks().audioConfig); }));

    // The pump hands the sequence header to the viewer that was waiting: after the head, as its
    // first tag.
    cache.Flush(&clients, [&] { return gateway.HeadBlocks(); });
    // A viewer that joins now gets the head and the stored sequence header at once.
    SOCKET late = AddViewer(nullptr, &gateway);
    EXPECT_EQ(ReceiveBytes(late, 49 + config.size()), Concat({FlvHead(), configAtZero}));

    // Stamped as its sequence header, as an encoder does (sound from before a viewer's first tag
    // would not be the viewer's).
    const Bytes frame = FlvTag(8, 300, {0xAF, 0x01, 0x55});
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

TEST_F(ClientsTest, AViewerStaysPastTwoToThe31And32MillisecondsWithItsStampsRisingAndDecodable)
{
    // A real stream made now, whose encoder's clock leaps ahead early on (a step of under 2^31 each,
    // as a clock that has run for weeks would be reached): the viewer that joined at its start then
    // crosses 2^31 or 2^32 ms of the encoder's stream 10 s later.
    std::string file = ::testing::TempDir() + "relay_long_" + std::to_string(::getpid()) + ".flv";
    ChildProcess make(MakeFlvCommand(file, 42));
    ASSERT_EQ(make.WaitExit(120000), 0) << make.Errors();
    const Bytes source = ReadFile(file);
    std::remove(file.c_str());
    ASSERT_GT(source.size(), size_t{flv::kStreamHeadBytes});
    std::vector<Bytes> tags = SplitTags(Bytes(source.begin() + 13, source.end()));
    ASSERT_GT(tags.size(), 2000u);
    ASSERT_EQ(tags[0][0], 0x12);  // onMetaData: with the FLV header, the stream head
    StreamHead head;
    head.head = fan::BlockRef(fan::Block::Gather({{source.data(), 13}, {tags[0].data(), tags[0].size()}}));
    head.epoch = 1;

    struct Leap {
        uint32_t fromMs;  // the source's time from which it counts
        uint32_t ms;
    };
    struct Case {
        const char* name;
        std::vector<Leap> leaps;
    };
    const Case cases[] = {
        {"across 2^31 ms", {{1000, 0x80000000u - 11000}}},
        {"across 2^32 ms", {{500, 0x80000000u - 6000}, {1000, 0x80000000u - 5000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET viewer = AddViewer();
        // What the viewer must get: the encoder's own spacing, leaps included, from 0 at its first tag.
        std::vector<uint32_t> expected;
        std::vector<CBlock> blocks;
        for (size_t i = 1; i < tags.size(); ++i) {
            uint32_t sourceMs = flv::ReadTimestamp(tags[i].data());
            uint32_t encoderMs = sourceMs;
            for (const Leap& leap : c.leaps)
                encoderMs += sourceMs >= leap.fromMs ? leap.ms : 0;
            Bytes tag = tags[i];
            flv::WriteTimestamp(tag.data(), encoderMs);
            blocks.emplace_back(tag.data(), tag.data() + 12, static_cast<int32_t>(tag.size()) - 12, 1);
            blocks.back().serial = i;  // as the gateway counts them: none is in the head
            expected.push_back(encoderMs - flv::ReadTimestamp(tags[1].data()));
        }
        size_t total = head.head->Size();
        for (const CBlock& block : blocks)
            total += static_cast<size_t>(block.Length());
        Bytes received;
        std::thread reader([&] {
            uint8_t buffer[65536];
            int64_t deadline = MonotonicMs() + 60000;
            while (MonotonicMs() < deadline && received.size() < total) {
                if (!WaitReadable(viewer, 100))
                    continue;
                long got = ReceiveSome(viewer, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                received.insert(received.end(), buffer, buffer + got);
            }
        });
        // As the pump hands them on: a few at a time.
        for (size_t i = 0; i < blocks.size(); i += 20)
            clients.Broadcast(blocks.data() + i, std::min<size_t>(20, blocks.size() - i), head);
        reader.join();
        CloseSocket(viewer);

        ASSERT_GE(received.size(), head.head->Size());
        ASSERT_EQ(Bytes(received.begin(), received.begin() + static_cast<long>(head.head->Size())),
                  Bytes(head.head->Data(), head.head->Data() + head.head->Size()));
        std::vector<Bytes> got = SplitTags(Bytes(received.begin() + static_cast<long>(head.head->Size()), received.end()));
        ASSERT_EQ(got.size(), expected.size());
        uint64_t unwrapped = 0, highest = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            uint32_t ms = flv::ReadTimestamp(got[i].data());
            ASSERT_EQ(ms, expected[i]) << "tag " << i;
            // Unwrapped as a reader counts FLV time: a step back by more than half the range is a wrap.
            uint64_t next = (unwrapped & ~uint64_t{0xFFFFFFFF}) | ms;
            if (i > 0 && next + 0x80000000u < unwrapped)
                next += uint64_t{1} << 32;
            unwrapped = next;
            if (flv::TagType(got[i].data()) == flv::kTagVideo) {
                EXPECT_GE(unwrapped, highest) << "video tag " << i;
                highest = unwrapped;
            }
        }
        uint64_t crossed = c.leaps.size() == 1 ? uint64_t{1} << 31 : uint64_t{1} << 32;
        EXPECT_GT(highest, crossed + 25000);

        // ffmpeg reads the stream from the first key frame after the leaps, with its sequence headers:
        // the 30 s and more across the crossing.
        Bytes stream(received.begin(), received.begin() + static_cast<long>(head.head->Size()));
        size_t from = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            flv::TagKind kind = flv::ClassifyTag(got[i].data(), static_cast<int32_t>(got[i].size()));
            if (kind == flv::TagKind::AudioConfig || kind == flv::TagKind::VideoConfig)
                stream.insert(stream.end(), got[i].begin(), got[i].end());
            else if (!from && kind == flv::TagKind::VideoKey && flv::ReadTimestamp(tags[i + 1].data()) >= 2000)
                from = i;
        }
        ASSERT_GT(from, 0u);
        for (size_t i = from; i < got.size(); ++i)
            stream.insert(stream.end(), got[i].begin(), got[i].end());
        std::string cut = ::testing::TempDir() + "relay_long_viewer_" + std::to_string(::getpid()) + ".flv";
        ASSERT_TRUE(WriteFile(cut, stream));
        ChildProcess decoder({"ffmpeg", "-nostdin", "-v", "error", "-i", cut, "-map", "0", "-f", "null", "-"});
        EXPECT_EQ(decoder.WaitExit(120000), 0) << decoder.Errors();
        EXPECT_EQ(decoder.Errors(), "");
        ChildProcess probe({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", cut});
        EXPECT_EQ(probe.WaitExit(60000), 0);
        EXPECT_GE(std::atof(probe.Output().c_str()), 30.0) << probe.Output();
        std::remove(cut.c_str());
    }
}

}  // namespace
