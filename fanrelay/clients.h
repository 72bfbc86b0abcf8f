// The viewers: each one's connection and clock, and the list the pump broadcasts to.
#pragma once

#include "blockingcall.h"
#include "platform/socket.h"
#include "thread.h"

#include <cstdint>
#include <vector>

class CGateway;

// A viewer that has not taken a send within this time has stopped reading: it is dropped, so it
// cannot hold up the pump, and with it every other viewer and the gateway.
constexpr uint32_t kViewerSendTimeoutMs = 5000;

class CClient {
public:
    // Starts the viewer's clock and writes the line " is connected.".
    CClient(SOCKET socket, uint32_t address);
    // Closes the socket and writes the line " is disconnected.".
    virtual ~CClient();
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // Milliseconds since the viewer was admitted, on the monotonic clock; the low 32 bits.
    int32_t ElapsedMs();

    int64_t connectTime;  // MonotonicMs at admission
    SOCKET socket;
    uint32_t address;     // IPv4, network byte order
    bool needsHead = true;      // no stream head has reached it yet
    bool needsKeyFrame = true;  // video inter frames are held back until its first key frame
};

class CClients {
public:
    CClients() = default;
    virtual ~CClients();

    // Takes ownership. With a gateway, the stored head goes out first, inside the list lock, so no
    // tag can reach the viewer ahead of its head and no tag is lost between the two.
    void Add(CClient* client, CGateway* gateway = nullptr);
    void Count(int32_t& count);
    // Sends one whole tag record to every viewer with the viewer's timestamp written into it in
    // place; drops viewers whose send fails or times out.
    void Broadcast(uint8_t* data, int32_t length, CGateway* gateway = nullptr);
    void Clear();
    // Ends a send in progress and refuses later ones, so a stop never waits on a stalled viewer.
    void StopSending();

    CMonitor lock;
    std::vector<CClient*> viewers;

private:
    enum class SendResult { Sent, Failed, Stopped };
    SendResult SendHead(CClient* client, CGateway* gateway);
    SendResult SendTag(CClient* client, const uint8_t* data, int32_t length);

    CBlockingCall sending_;
};
