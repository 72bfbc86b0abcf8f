// A receiver on a real loopback connection: the writer's side as a CClient, the far side collected.
#pragma once

#include "client.h"
#include "netpeers.h"

#include <gtest/gtest.h>

#include <memory>

struct LoopbackReceiver {
    LoopbackReceiver()
    {
        SOCKET listener = ListenTcp("127.0.0.1", 0, 4);
        far = netpeers::Reader::Connect(BoundPort(listener));
        near = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        CloseSocket(listener);
        SetSendTimeout(near, kSendTimeoutMs);
        client.Open(near);
    }
    ~LoopbackReceiver() { client.Close(); }

    // The bytes once at least n have arrived (all that arrived by then).
    std::vector<uint8_t> Await(size_t n)
    {
        EXPECT_TRUE(testkit::Eventually([&] { return far->Size() >= n; })) << far->Size() << " of " << n;
        return far->Bytes();
    }

    // The far side leaves with a reset; returns once the near side has seen it.
    void Reset()
    {
        far->Abort();
        EXPECT_TRUE(WaitReadable(near, 10000));
    }

    CClient client;
    SOCKET near = INVALID_SOCKET;
    std::unique_ptr<netpeers::Reader> far;
};
