// The viewer server: admits viewers up to the limit and hands each one the stream head.
#pragma once

#include "platform/socket.h"
#include "settings.h"
#include "thread.h"

#include <cstdint>

#include <netinet/in.h>

class CServer : public CThread {
public:
    explicit CServer(RelaySettings* settings);
    ~CServer() override;

    // Wakes a blocked accept; called after SignalStop.
    void CloseListener();
    static void CloseSocket(SOCKET s);
    void ReportError();

    int32_t viewerCount = 0;
    RelaySettings* settings;
    SOCKET listener = INVALID_SOCKET;
    sockaddr_in bindAddress{};
    sockaddr_in peerAddress{};
    int32_t peerAddressLength = sizeof(sockaddr_in);

protected:
    void Run() override;
};
