#include "cache.h"
#include "gateway.h"
#include "platform/clock.h"
#include "relaytest.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <memory>
#include <thread>

#include <sys/socket.h>

#include <unistd.h>

namespace {

const Bytes kAacConfig = FlvTag(8, 500, {0xAF, 0x00, 0x12, 0x10});
const Bytes kAvcConfig = FlvTag(9, 600, {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F});

// The same tag as the gateway keeps it with the head: Timestamp and TimestampExtended 0.
Bytes StampedZero(Bytes tag)
{
    tag[4] = tag[5] = tag[6] = tag[7] = 0;
    return tag;
}

class GatewayTest : public ::testing::Test {
protected:
    void Start(int32_t gatePort = 0)
    {
        settings.cache = &cache;
        settings.gatePort = gatePort;
        gateway = std::make_unique<CGateway>(&settings);
        ASSERT_EQ(settings.listening, 1);
        port = BoundPort(gateway->listener);
        gateway->Start(0);
    }
    void TearDown() override
    {
        if (gateway) {
            EXPECT_TRUE(Stop());
        }
    }
    bool Stop()
    {
        gateway->SignalStop();
        gateway->CloseListener();
        return gateway->WaitFor(20000) == 0;
    }
    std::vector<Bytes> Queued()
    {
        CMonitorLock hold(cache.lock);
        std::vector<Bytes> blocks;
        for (const CBlock& block : cache.blocks)
            blocks.emplace_back(block.Data(), block.Data() + block.Length());
        return blocks;
    }
    // What a new viewer gets first: the stored head and the sequence headers kept with it; empty
    // before any head.
    Bytes HeadSent()
    {
        StreamHead head = gateway->HeadBlocks();
        Bytes bytes;
        for (const fan::BlockRef* part : {&head.head, &head.audioConfig, &head.videoConfig}) {
            if (*part)
                bytes.insert(bytes.end(), (*part)->Data(), (*part)->Data() + (*part)->Size());
        }
        return bytes;
    }
    SOCKET Encoder()
    {
        SOCKET s = ConnectLocal(port);
        EXPECT_NE(s, INVALID_SOCKET);
        return s;
    }

    RelaySettings settings{};
    CCache cache;
    std::unique_ptr<CGateway> gateway;
    uint16_t port = 0;
};

TEST_F(GatewayTest, StoresTheFirstHeadWholeAndSendsItToViewers)
{
    Start();
    EXPECT_TRUE(HeadSent().empty());

    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, FlvHead()));
    ASSERT_TRUE(testkit::Eventually([&] { return !HeadSent().empty(); }));
    EXPECT_EQ(HeadSent(), FlvHead());
    EXPECT_EQ(HeadSent().size(), 49u);
    EXPECT_TRUE(Queued().empty());
    CloseSocket(encoder);
}

TEST_F(GatewayTest, QueuesEveryTagWholeAndUnchanged)
{
    Start();
    const Bytes empty = FlvTag(8, 0x00ABCDEF, {});
    const Bytes video = FlvTag(9, 40, {0x27, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB});
    const Bytes script = FlvTag(0x12, 80, Bytes(70000, 0x5A));
    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, Concat({FlvHead(), empty})));
    // A tag that arrives in pieces is still queued as one block.
    ASSERT_TRUE(SendBytes(encoder, Bytes(video.begin(), video.begin() + 5)));
    usleep(50000);
    ASSERT_TRUE(SendBytes(encoder, Bytes(video.begin() + 5, video.end())));
    ASSERT_TRUE(SendBytes(encoder, script));
    ASSERT_TRUE(testkit::Eventually([&] { return Queued().size() == 3; }));
    std::vector<Bytes> blocks = Queued();
    EXPECT_EQ(blocks[0].size(), 15u);  // DataSize 0: 12 + 3
    EXPECT_EQ(blocks[0], empty);
    EXPECT_EQ(blocks[1], video);
    EXPECT_EQ(blocks[2], script);
    CloseSocket(encoder);
}

TEST_F(GatewayTest, TagsOfUnknownTypesAreSkippedAndTheStreamGoesOn)
{
    Start();
    const Bytes audio = FlvTag(8, 0, {0xAF, 0x01, 0x21});
    const Bytes script = FlvTag(0x12, 0, {0x02, 0x00});
    const Bytes last = FlvTag(8, 0, {0xAF, 0x01, 0x99});
    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, Concat({FlvHead(), FlvTag(0x28, 0, {0xAF, 0x01}), audio, FlvTag(0xFF, 0, {1, 2, 3}),
                                           FlvTag(0x29, 0, {0x17, 0x01}), script, FlvTag(0x00, 0, {}), last})));
    ASSERT_TRUE(testkit::Eventually([&] { return !Queued().empty() && Queued().back() == last; }));
    EXPECT_EQ(Queued(), (std::vector<Bytes>{audio, script, last}));
    CloseSocket(encoder);
}

TEST_F(GatewayTest, AFirstTagOfAnUnknownTypeIsLeftOutOfTheHeadLikeAnyOther)
{
    Start();
    Bytes head = FlvHeadWithBody(6, 0x77);
    head[13] = 0x0F;
    const Bytes audio = FlvTag(8, 0, {0xAF, 0x01, 0x21});
    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, Concat({head, audio})));
    ASSERT_TRUE(testkit::Eventually([&] { return !Queued().empty(); }));
    // What a viewer gets: the FLV header and PreviousTagSize0, then the encoder's tags.
    EXPECT_EQ(HeadSent(), Bytes(head.begin(), head.begin() + flv::kStreamHeadBytes));
    EXPECT_EQ(Queued(), std::vector<Bytes>{audio});
    CloseSocket(encoder);
}

bool PeerClosed(SOCKET s)
{
    uint8_t byte;
    return ::recv(s, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(GatewayTest, IdleAndDrippingPeersDoNotDelayTheRealEncoderAndKeepTheirTurn)
{
    Start();
    std::vector<SOCKET> idle;
    for (int i = 0; i < 5; ++i)
        idle.push_back(Encoder());
    // One drips a head far too slowly to finish; the other has sent most of its head and sends the
    // rest only while the real encoder streams.
    const Bytes slowHead = FlvHeadWithBody(21, 0x11);
    const Bytes patientHead = FlvHeadWithBody(30, 0x22);
    SOCKET slow = Encoder();
    SOCKET patient = Encoder();
    auto dripper = std::make_unique<Dripper>(slow, slowHead, 1000);
    ASSERT_TRUE(SendBytes(patient, Bytes(patientHead.begin(), patientHead.begin() + 30)));

    const Bytes head = FlvHeadWithBody(40, 0x33);
    const Bytes frame = FlvTag(8, 0, {0xAF, 0x01, 0x44});
    SOCKET real = Encoder();
    int64_t start = MonotonicMs();
    ASSERT_TRUE(SendBytes(real, Concat({head, frame})));
    ASSERT_TRUE(testkit::Eventually([&] { return !Queued().empty() && Queued().back() == frame; }));
    std::printf("the real encoder's first tag was queued after %lld ms\n",
                static_cast<long long>(MonotonicMs() - start));
    EXPECT_LT(MonotonicMs() - start, 5000);
    EXPECT_EQ(HeadSent(), head);
    // Nobody else was let go for the real encoder's sake.
    for (SOCKET s : idle)
        EXPECT_FALSE(PeerClosed(s));
    EXPECT_FALSE(PeerClosed(slow));

    // The patient one finishes its head meanwhile; once the real encoder leaves it is next, with
    // every byte it sent.
    ASSERT_TRUE(SendBytes(patient, Bytes(patientHead.begin() + 30, patientHead.end())));
    CloseSocket(real);
    ASSERT_TRUE(testkit::Eventually([&] { return HeadSent() == patientHead; }));
    CloseSocket(patient);
    // The rest are ended by their own limits.
    for (SOCKET s : idle)
        EXPECT_TRUE(testkit::Eventually([&] { return PeerClosed(s); }, 30000));
    EXPECT_TRUE(testkit::Eventually([&] { return PeerClosed(slow); }, 30000));
    dripper.reset();
    for (SOCKET s : idle)
        CloseSocket(s);
    CloseSocket(slow);
}

// The 24 bytes a head begins with, claiming a first tag whose body and PreviousTagSize take body bytes.
Bytes HeadClaiming(size_t body)
{
    Bytes block = FlvHeadWithBody(0);
    block.resize(24);
    uint32_t dataSize = static_cast<uint32_t>(body - 4);
    block[14] = static_cast<uint8_t>(dataSize >> 16);
    block[15] = static_cast<uint8_t>(dataSize >> 8);
    block[16] = static_cast<uint8_t>(dataSize);
    return block;
}

// Two large claims, which leave the room large ones must leave for small ones, and claims of body bytes
// that would fill that last room: the largest small heads take all the room, but for a few bytes.
std::vector<size_t> ClaimsFillingTheRoom(size_t body = kGateSmallHeadBytes - 1)
{
    std::vector<size_t> bodies{kGateHeldBytes / 2, kGateHeldBytes / 2 - kGateSmallHeadRoom};
    bodies.insert(bodies.end(), kGateSmallHeadRoom / body, body);
    return bodies;
}

// The last room is kept for heads smaller than kGateSmallHeadBytes: a crowd of heads claiming that
// much or more, which never sends the rest, leaves a real encoder's head room at once.
TEST_F(GatewayTest, HeadsOfTheSmallHeadLimitAndAboveLeaveTheLastRoomToARealEncoder)
{
    Start();
    for (size_t body : {kGateSmallHeadBytes, kGateSmallHeadBytes + 1}) {
        SCOPED_TRACE(body);
        std::vector<SOCKET> crowd;
        for (size_t claim : ClaimsFillingTheRoom(body)) {
            crowd.push_back(Encoder());
            EXPECT_TRUE(SendBytes(crowd.back(), HeadClaiming(claim)));
        }
        usleep(500000);  // read, and holding what they may
        const Bytes head = FlvHeadWithBody(30, static_cast<uint8_t>(body));
        SOCKET real = Encoder();
        int64_t start = MonotonicMs();
        ASSERT_TRUE(SendBytes(real, head));
        // Kept out, it would wait for the crowd's own time to run out.
        ASSERT_TRUE(testkit::Eventually([&] { return HeadSent() == head; }, 30000));
        int64_t servedMs = MonotonicMs() - start;
        std::printf("behind claims of %zu bytes the real encoder was served after %lld ms\n", body,
                    static_cast<long long>(servedMs));
        EXPECT_LT(servedMs, int64_t{kGateArrivalMs} / 2);
        CloseSocket(real);
        for (SOCKET s : crowd)
            CloseSocket(s);
    }
}

TEST_F(GatewayTest, HeadsWaitingForRoomEndAtTheirOwnTimeAndTheRealEncoderIsServedWithinItsOwn)
{
    Start();
    // A crowd whose claims take all the room, a second one that waits for room behind it, and the
    // real encoder behind both. None of the crowd ever sends more than its first 24 bytes.
    std::vector<SOCKET> holding, waiting;
    auto claim = [&](std::vector<SOCKET>& crowd) {
        for (size_t body : ClaimsFillingTheRoom()) {
            crowd.push_back(Encoder());
            EXPECT_TRUE(SendBytes(crowd.back(), HeadClaiming(body)));
        }
    };
    claim(holding);
    usleep(500000);  // read, and holding all the room
    int64_t waitingSince = MonotonicMs();
    claim(waiting);
    usleep(3000000);
    const Bytes head = FlvHeadWithBody(30, 0x66);
    const Bytes frame = FlvTag(8, 0, {0xAF, 0x01, 0x55});
    SOCKET real = Encoder();
    int64_t realSince = MonotonicMs();
    ASSERT_TRUE(SendBytes(real, Concat({head, frame})));

    // Those that never had room are ended when their own time is up, not a full time after room
    // frees; so the real encoder gets room and is served before its own time is up.
    for (SOCKET s : waiting)
        EXPECT_TRUE(testkit::Eventually([&] { return PeerClosed(s); }, 60000));
    int64_t waitedMs = MonotonicMs() - waitingSince;
    ASSERT_TRUE(testkit::Eventually([&] { return HeadSent() == head; }, 60000));
    int64_t servedMs = MonotonicMs() - realSince;
    std::printf("the waiting crowd ended after %lld ms; the real encoder was served after %lld ms\n",
                static_cast<long long>(waitedMs), static_cast<long long>(servedMs));
    EXPECT_LT(waitedMs, int64_t{kGateArrivalMs} + 5000);
    EXPECT_LT(servedMs, int64_t{kGateArrivalMs});
    EXPECT_TRUE(testkit::Eventually([&] { return !Queued().empty() && Queued().back() == frame; }));
    for (SOCKET s : holding)
        EXPECT_TRUE(PeerClosed(s));
    for (std::vector<SOCKET>* crowd : {&holding, &waiting}) {
        for (SOCKET s : *crowd)
            CloseSocket(s);
    }
    CloseSocket(real);
}

TEST_F(GatewayTest, AnEncoderThatGoesQuietAfterItsHeadGivesWayAtItsTagLimit)
{
    struct Case {
        const char* name;
        bool drip;  // one byte of a tag a second, rather than nothing
    };
    const Case cases[] = {
        {"idle after its head", false},
        {"dripping a tag", true},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET bad = Encoder();
        ASSERT_TRUE(SendBytes(bad, FlvHeadWithBody(21, 0x11)));
        ASSERT_TRUE(testkit::Eventually([&] { return HeadSent() == FlvHeadWithBody(21, 0x11); }));
        std::unique_ptr<Dripper> dripper;
        if (c.drip)
            dripper = std::make_unique<Dripper>(bad, FlvTag(8, 0, Bytes(40, 0x22)), 1000);
        const Bytes head = FlvHeadWithBody(30, static_cast<uint8_t>(0x40 + (&c - cases)));
        const Bytes frame = FlvTag(8, 0, {0xAF, 0x01, static_cast<uint8_t>(&c - cases)});
        SOCKET real = Encoder();
        ASSERT_TRUE(SendBytes(real, Concat({head, frame})));
        int64_t start = MonotonicMs();
        EXPECT_TRUE(testkit::Eventually([&] { return HeadSent() == head; }, 30000));
        EXPECT_LT(MonotonicMs() - start, int64_t{kGateArrivalMs} + 10000);
        EXPECT_TRUE(testkit::Eventually([&] { return !Queued().empty() && Queued().back() == frame; }));
        EXPECT_TRUE(testkit::Eventually([&] { return PeerClosed(bad); }));
        dripper.reset();
        CloseSocket(bad);
        CloseSocket(real);
    }
}

TEST_F(GatewayTest, PeerThatDoesNotSpeakFlvIsClosedAndTheStoredHeadKept)
{
    Start();
    const Bytes head = FlvHeadWithBody(300, 0x11);
    SOCKET first = Encoder();
    ASSERT_TRUE(SendBytes(first, head));
    ASSERT_TRUE(testkit::Eventually([&] { return HeadSent() == head; }));
    CloseSocket(first);

    SOCKET browser = Encoder();
    const std::string request = "GET /stream.flv HTTP/1.1\r\nHost: relay\r\n\r\n";
    ASSERT_TRUE(SendBytes(browser, Bytes(request.begin(), request.end())));
    EXPECT_TRUE(ClosedWithoutData(browser));
    CloseSocket(browser);
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(HeadSent(), head);
}

TEST_F(GatewayTest, EncoderThatDropsInsideAHeadOrATagLeavesNothingHalfDone)
{
    Start();
    const Bytes whole = FlvTag(9, 0, {0x17, 0x01, 0, 0, 0, 1, 2, 3});
    const Bytes cut = FlvTag(8, 0, Bytes(100, 0x22));

    SOCKET first = Encoder();
    ASSERT_TRUE(SendBytes(first, Concat({FlvHead(), whole, Bytes(cut.begin(), cut.begin() + 30)})));
    ASSERT_TRUE(testkit::Eventually([&] { return Queued().size() == 1; }));
    CloseSocket(first);

    // The next encoder's head is cut short: the stored head stays the first one.
    const Bytes second = FlvHeadWithBody(500, 0x33);
    SOCKET shortHead = Encoder();
    ASSERT_TRUE(SendBytes(shortHead, Bytes(second.begin(), second.begin() + 100)));
    CloseSocket(shortHead);

    // A third encoder is served once both are done with: the gateway went back to accepting.
    const Bytes third = FlvHeadWithBody(40, 0x44);
    SOCKET next = Encoder();
    ASSERT_TRUE(SendBytes(next, third));
    ASSERT_TRUE(testkit::Eventually([&] { return HeadSent() == third; }));
    ASSERT_EQ(Queued().size(), 1u);
    EXPECT_EQ(Queued()[0], whole);
    CloseSocket(next);
}

TEST_F(GatewayTest, SecondEncoderWaitsUntilTheFirstLeavesThenReplacesTheHead)
{
    Start();
    const Bytes head1 = FlvHeadWithBody(30, 0x01);
    const Bytes head2 = FlvHeadWithBody(60, 0x02);
    const Bytes tag1 = FlvTag(8, 1, {0x2F, 1});
    const Bytes tag2 = FlvTag(8, 2, {0x2F, 2});

    SOCKET first = Encoder();
    ASSERT_TRUE(SendBytes(first, Concat({head1, tag1})));
    ASSERT_TRUE(testkit::Eventually([&] { return Queued().size() == 1; }));
    SOCKET second = Encoder();
    ASSERT_TRUE(SendBytes(second, Concat({head2, tag2})));
    usleep(300000);
    EXPECT_EQ(Queued().size(), 1u);
    EXPECT_EQ(HeadSent(), head1);

    CloseSocket(first);
    ASSERT_TRUE(testkit::Eventually([&] { return Queued().size() == 2; }));
    EXPECT_EQ(Queued()[1], tag2);
    EXPECT_EQ(HeadSent(), head2);
    CloseSocket(second);
}

TEST_F(GatewayTest, LatestSequenceHeadersTravelWithTheHeadStampedZero)
{
    Start();
    const Bytes aacFrame = FlvTag(8, 700, {0xAF, 0x01, 0x21, 0x00});
    const Bytes mp3Frame = FlvTag(8, 710, {0x2F, 0x00, 0xFF, 0xFB});
    const Bytes h263Key = FlvTag(9, 720, {0x12, 0x00, 0x00, 0x84});
    const Bytes newerAac = FlvTag(8, 900, {0xAF, 0x00, 0x11, 0x90});

    SOCKET first = Encoder();
    ASSERT_TRUE(SendBytes(first, Concat({FlvHead(), kAacConfig, kAvcConfig, aacFrame, mp3Frame, h263Key})));
    ASSERT_TRUE(testkit::Eventually([&] { return Queued().size() == 5; }));
    // The queue carries them unchanged to the viewers already there.
    EXPECT_EQ(Queued()[0], kAacConfig);
    EXPECT_EQ(Queued()[1], kAvcConfig);
    EXPECT_EQ(HeadSent(), Concat({FlvHead(), StampedZero(kAacConfig), StampedZero(kAvcConfig)}));

    ASSERT_TRUE(SendBytes(first, newerAac));
    ASSERT_TRUE(testkit::Eventually([&] { return Queued().size() == 6; }));
    EXPECT_EQ(HeadSent(), Concat({FlvHead(), StampedZero(newerAac), StampedZero(kAvcConfig)}));
    CloseSocket(first);

    // A new encoder's head comes without the old encoder's configuration.
    const Bytes head2 = FlvHeadWithBody(50, 0x77);
    SOCKET second = Encoder();
    ASSERT_TRUE(SendBytes(second, head2));
    ASSERT_TRUE(testkit::Eventually([&] { return HeadSent() == head2; }));
    CloseSocket(second);
}

TEST_F(GatewayTest, PortUsesTheLow16BitsOfTheSetting)
{
    // 70000 is 4464 on the wire; skipped when that port is taken on this machine.
    SOCKET probe = ListenTcp(nullptr, 4464, 1);
    if (probe == INVALID_SOCKET)
        GTEST_SKIP() << "port 4464 is in use";
    CloseSocket(probe);
    Start(70000);
    EXPECT_EQ(port, 4464);
    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, FlvHead()));
    EXPECT_TRUE(testkit::Eventually([&] { return HeadSent() == FlvHead(); }));
    CloseSocket(encoder);
}

TEST_F(GatewayTest, StopEndsTheReadOfASilentEncoder)
{
    Start();
    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, Concat({FlvHead(), Bytes{9, 0, 0, 50}})));
    // The head is stored: the gateway now waits for the rest of the tag.
    ASSERT_TRUE(testkit::Eventually([&] { return !HeadSent().empty(); }));
    EXPECT_TRUE(Stop());
    // The gateway closed its side.
    EXPECT_TRUE(ClosedWithoutData(encoder));
    CloseSocket(encoder);
}

}  // namespace
