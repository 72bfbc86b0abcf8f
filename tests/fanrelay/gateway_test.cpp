#include "cache.h"
#include "gateway.h"
#include "platform/clock.h"
#include "relaytest.h"

#include <gtest/gtest.h>

#include <atomic>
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
        for (CBlock* block : cache.blocks)
            blocks.emplace_back(block->data, block->data + block->length);
        return blocks;
    }
    // What SendHead writes to a fresh viewer; empty when it sends nothing.
    Bytes HeadSent(bool* result = nullptr)
    {
        auto [relaySide, viewer] = TcpPair();
        bool sent = gateway->SendHead(relaySide);
        if (result)
            *result = sent;
        CloseSocket(relaySide);
        Bytes bytes = ReceiveBytes(viewer, 1 << 20);
        CloseSocket(viewer);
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
    bool sent = true;
    EXPECT_TRUE(HeadSent(&sent).empty());
    EXPECT_FALSE(sent);

    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, FlvHead()));
    ASSERT_TRUE(Eventually([&] { return !HeadSent().empty(); }));
    EXPECT_EQ(HeadSent(&sent), FlvHead());
    EXPECT_TRUE(sent);
    EXPECT_EQ(gateway->headBodyLength, 25);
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
    ASSERT_TRUE(Eventually([&] { return Queued().size() == 3; }));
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
    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, Concat({FlvHead(), FlvTag(0x28, 0, {0xAF, 0x01}), audio, FlvTag(0xFF, 0, {1, 2, 3}),
                                           FlvTag(0x29, 0, {0x17, 0x01}), script, FlvTag(0x00, 0, {}), audio})));
    ASSERT_TRUE(Eventually([&] { return Queued().size() == 3; }));
    usleep(100000);
    EXPECT_EQ(Queued(), (std::vector<Bytes>{audio, script, audio}));
    CloseSocket(encoder);
}

TEST_F(GatewayTest, IdleAndDrippingPeersGiveWayToTheRealEncoderWithinTheLimit)
{
    struct Case {
        const char* name;
        bool headFirst;  // the bad peer sends a whole head before it goes quiet or drips
        bool drip;       // one byte a second
    };
    const Case cases[] = {
        {"idle from the start", false, false},
        {"idle after its head", true, false},
        {"dripping a tag", true, true},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET bad = Encoder();
        if (c.headFirst) {
            ASSERT_TRUE(SendBytes(bad, FlvHeadWithBody(21, 0x11)));
        }
        std::atomic<bool> stop{false};
        std::thread dripper([&] {
            const Bytes tag = FlvTag(8, 0, Bytes(40, 0x22));
            for (size_t i = 0; c.drip && !stop && i < tag.size(); ++i) {
                if (!SendBytes(bad, Bytes{c.headFirst ? tag[i] : FlvHead()[i]}))
                    break;
                for (int k = 0; k < 10 && !stop; ++k)
                    usleep(100000);
            }
        });
        usleep(300000);  // the gateway is busy with the bad peer now
        const Bytes head = FlvHeadWithBody(30, static_cast<uint8_t>(0x40 + (&c - cases)));
        const Bytes frame = FlvTag(8, 0, {0xAF, 0x01, static_cast<uint8_t>(&c - cases)});
        SOCKET real = Encoder();
        ASSERT_TRUE(SendBytes(real, Concat({head, frame})));
        int64_t start = MonotonicMs();
        EXPECT_TRUE(Eventually([&] { return HeadSent() == head; }, 30000));
        EXPECT_LT(MonotonicMs() - start, int64_t{kGateArrivalMs} + 10000);
        EXPECT_TRUE(Eventually([&] { return !Queued().empty() && Queued().back() == frame; }));
        // The bad peer was closed.
        EXPECT_TRUE(Eventually([&] {
            uint8_t byte;
            return ::recv(bad, &byte, 1, MSG_DONTWAIT) == 0;
        }));
        stop = true;
        dripper.join();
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
    ASSERT_TRUE(Eventually([&] { return HeadSent() == head; }));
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
    ASSERT_TRUE(Eventually([&] { return Queued().size() == 1; }));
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
    ASSERT_TRUE(Eventually([&] { return HeadSent() == third; }));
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
    ASSERT_TRUE(Eventually([&] { return Queued().size() == 1; }));
    SOCKET second = Encoder();
    ASSERT_TRUE(SendBytes(second, Concat({head2, tag2})));
    usleep(300000);
    EXPECT_EQ(Queued().size(), 1u);
    EXPECT_EQ(HeadSent(), head1);

    CloseSocket(first);
    ASSERT_TRUE(Eventually([&] { return Queued().size() == 2; }));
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
    ASSERT_TRUE(Eventually([&] { return Queued().size() == 5; }));
    // The queue carries them unchanged to the viewers already there.
    EXPECT_EQ(Queued()[0], kAacConfig);
    EXPECT_EQ(Queued()[1], kAvcConfig);
    EXPECT_EQ(HeadSent(), Concat({FlvHead(), StampedZero(kAacConfig), StampedZero(kAvcConfig)}));

    ASSERT_TRUE(SendBytes(first, newerAac));
    ASSERT_TRUE(Eventually([&] { return Queued().size() == 6; }));
    EXPECT_EQ(HeadSent(), Concat({FlvHead(), StampedZero(newerAac), StampedZero(kAvcConfig)}));
    CloseSocket(first);

    // A new encoder's head comes without the old encoder's configuration.
    const Bytes head2 = FlvHeadWithBody(50, 0x77);
    SOCKET second = Encoder();
    ASSERT_TRUE(SendBytes(second, head2));
    ASSERT_TRUE(Eventually([&] { return HeadSent() == head2; }));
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
    EXPECT_TRUE(Eventually([&] { return HeadSent() == FlvHead(); }));
    CloseSocket(encoder);
}

TEST_F(GatewayTest, StopEndsTheReadOfASilentEncoder)
{
    Start();
    SOCKET encoder = Encoder();
    ASSERT_TRUE(SendBytes(encoder, Concat({FlvHead(), Bytes{9, 0, 0, 50}})));
    usleep(200000);  // the gateway now waits for the rest of the tag
    EXPECT_TRUE(Stop());
    // The gateway closed its side.
    EXPECT_TRUE(ClosedWithoutData(encoder));
    CloseSocket(encoder);
}

}  // namespace
