// The encoder gateway: lets the first gate connection whose head arrives whole become the encoder (the
// lobby reads the waiting heads side by side), keeps its stream head for viewers that join later, and
// queues every further tag for the pump. One encoder is served at a time.
#pragma once

#include "blockingcall.h"
#include "cache.h"
#include "gatelobby.h"
#include "platform/socket.h"
#include "settings.h"
#include "thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CGateway : public CThread {
public:
    explicit CGateway(RelaySettings* settings);
    // Stops the thread (waking whatever it waits on) and waits for it before anything it uses goes.
    ~CGateway() override;

    // Wakes the thread wherever it waits: accept, the heads of waiting connections, a receive from the
    // encoder; called after SignalStop.
    void CloseListener();
    // The stored head, shared; empty before any encoder's head has arrived whole.
    StreamHead HeadBlocks();
    void ReportError();

    RelaySettings* settings;
    SOCKET listener = INVALID_SOCKET;
    uint8_t tagBlock[12] = {};  // the FlvTagBlock of the tag being read
    int32_t tagRestLength = 0;  // its DataSize + 3
    CMonitor headLock;          // guards the stored head

protected:
    void Run() override;

private:
    void StoreHead(fan::BlockRef head);
    // Relays the encoder's tags until it leaves, fails or the thread is to stop.
    void Serve(GatePeer& encoder);
    bool ReadTag(SOCKET s, CBlock& tag);
    // Exactly n bytes before deadline_; n, or -1 when the peer closed, the receive failed or time ran
    // out.
    int32_t ReceiveAll(SOCKET s, uint8_t* buffer, int32_t n);
    // Keeps a copy of a sequence header tag, stamped 0, with the stored head.
    void StoreConfig(const CBlock& tag, bool audio);
    static void Disconnect(SOCKET s);

    CBlockingCall encoder_;
    std::unique_ptr<CGateLobby> lobby_;  // the gateway thread's
    StreamHead head_;
    uint32_t epoch_ = 0;     // counts the encoders whose head was stored; their tags carry it
    uint64_t serial_ = 0;    // counts the tags queued
    int64_t deadline_ = 0;   // MonotonicMs by which the tag being read must be whole
};
