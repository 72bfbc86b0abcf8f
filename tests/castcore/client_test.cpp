#include "client.h"
#include "netfixture.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

TEST(CClient, CloseWithoutASocketStillClearsTheReceiver)
{
    CClient client;
    client.connectTime = 1234;
    client.needsStart = 1;
    client.Close();
    EXPECT_EQ(client.socket, INVALID_SOCKET);
    EXPECT_EQ(client.connectTime, 0);
    EXPECT_EQ(client.needsStart, 0);
}

TEST(CClient, ElapsedMsCountsFromOpenOnTheMonotonicClock)
{
    CClient client;
    client.Open(INVALID_SOCKET);
    EXPECT_EQ(client.needsStart, 1);
    EXPECT_LT(client.ElapsedMs(), 1000);
    client.connectTime = MonotonicUs() - 1500 * 1000;
    int32_t ms = client.ElapsedMs();
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 1500 + 10000);
    // Past 2^31 ms the value is cut to its low 32 bits.
    client.connectTime = MonotonicUs() - (0x100000000LL + 20) * 1000;
    ms = client.ElapsedMs();
    EXPECT_GE(ms, 20);
    EXPECT_LT(ms, 20 + 10000);
}

TEST(CClient, APartlyTakenSendFailsAndEverySendAfterItToo)
{
    // A receiver that stops reading: the send gives up after its time-out with part of the bytes out.
    SOCKET listener = ListenTcp("127.0.0.1", 0, 4);
    SOCKET stalled = netpeers::ConnectStalled(BoundPort(listener));
    ASSERT_NE(stalled, INVALID_SOCKET);
    SOCKET near = ::accept(listener, nullptr, nullptr);
    CloseSocket(listener);
    ASSERT_TRUE(SetSendTimeout(near, 300));
    CClient client;
    client.Open(near);
    std::vector<uint8_t> big(16 << 20, 0x55);
    EXPECT_EQ(client.Send(big.data(), int(big.size())), 0);
    EXPECT_EQ(client.sendError, ETIMEDOUT);

    // Once the reader drains everything, a small send would fit, but the record is already broken.
    netpeers::Reader reader(stalled);
    size_t before = 0;
    EXPECT_TRUE(testkit::Eventually([&] {
        size_t now = reader.Size();
        bool settled = now == before && now > 0;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return settled;
    }));
    const uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(client.Send(four, 4), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reader.Size(), before);

    // A new connection starts clean.
    client.Open(near);
    EXPECT_EQ(client.sendFailed, 0);
    EXPECT_EQ(client.Send(four, 4), 1);
    EXPECT_TRUE(testkit::Eventually([&] { return reader.Size() == before + 4; }));
    client.Close();
}

TEST(CClient, DestroyingAReceiverLeavesItsSocketOpen)
{
    LoopbackReceiver receiver;
    SOCKET s = receiver.near;
    auto* client = new CClient;
    client->Open(s);
    delete client;
    EXPECT_NE(fcntl(s, F_GETFD), -1);
    const uint8_t byte[1] = {42};
    EXPECT_EQ(receiver.client.Send(byte, 1), 1);
    EXPECT_EQ(receiver.Await(1), std::vector<uint8_t>{42});
}
