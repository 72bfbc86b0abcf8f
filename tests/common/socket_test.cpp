/*
 * Runs the socket helpers against real loopback connections. Each test listens on port 0, so the
 * system picks a free port and BoundPort tells which. The error code is read before any further
 * socket is closed, since another call could replace it.
 */
#include "platform/clock.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <thread>
#include <vector>

TEST(Socket, SendToAClosedPeerFailsWithoutKillingTheProcess)
{
    SOCKET listener = ListenTcp("127.0.0.1", 0, 4);
    ASSERT_NE(listener, INVALID_SOCKET);
    SOCKET client = ConnectTcp(inet_addr("127.0.0.1"), BoundPort(listener), 2000);
    ASSERT_NE(client, INVALID_SOCKET);
    SOCKET accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    CloseSocket(accepted);

    std::vector<char> block(64 * 1024, 'x');
    bool failed = false;
    // Early sends can succeed because the kernel buffers them before the peer's reset arrives, so
    // the loop repeats, up to 100 blocks of 64 KiB.
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !SendAll(client, block.data(), block.size());
    EXPECT_TRUE(failed);
    EXPECT_TRUE(LastSocketError() == EPIPE || LastSocketError() == ECONNRESET) << LastSocketError();
    CloseSocket(client);
    CloseSocket(listener);
}

TEST(Socket, ConnectToAClosedPortIsRefused)
{
    SOCKET listener = ListenTcp("127.0.0.1", 0, 1);
    uint16_t port = BoundPort(listener);
    CloseSocket(listener);
    EXPECT_EQ(ConnectTcp(inet_addr("127.0.0.1"), port, 2000), INVALID_SOCKET);
    EXPECT_EQ(LastSocketError(), ECONNREFUSED);
}

TEST(Socket, SendTimeoutBoundsAStalledReader)
{
    SOCKET listener = ListenTcp("127.0.0.1", 0, 4);
    SOCKET client = ConnectTcp(inet_addr("127.0.0.1"), BoundPort(listener), 2000);
    ASSERT_NE(client, INVALID_SOCKET);
    SOCKET accepted = ::accept(listener, nullptr, nullptr);  // never reads
    ASSERT_TRUE(SetSendTimeout(client, 200));
    // Up to 64 blocks of 1 MiB are offered, to outgrow the buffers on both ends and make the send
    // wait.
    std::vector<char> block(1 << 20, 'x');
    int64_t start = MonotonicMs();
    bool failed = false;
    for (int i = 0; i < 64 && !failed; ++i)
        failed = !SendAll(client, block.data(), block.size());
    EXPECT_TRUE(failed);
    EXPECT_EQ(LastSocketError(), EAGAIN);
    EXPECT_LT(MonotonicMs() - start, 10000);
    CloseSocket(accepted);
    CloseSocket(client);
    CloseSocket(listener);
}
