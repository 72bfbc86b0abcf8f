// The viewer server: admits viewers up to the limit and hands each one the stream head.
#pragma once

#include "platform/socket.h"
#include "settings.h"
#include "thread.h"

#include <cstdint>

class CServer : public CThread {
public:
    explicit CServer(RelaySettings* settings);
    // Stops the thread (waking a blocked accept) and waits for it before anything it uses goes.
    ~CServer() override;

    // Wakes a blocked accept; called after SignalStop.
    void CloseListener();
    void ReportError();

    int32_t viewerCount = 0;
    RelaySettings* settings;
    SOCKET listener = INVALID_SOCKET;
    uint32_t peerAddress = 0;  // IPv4 address of the connection just accepted, network byte order

protected:
    void Run() override;
};
