// The encoder gateway: accepts one pushing encoder at a time, keeps its stream head for viewers
// that join later, and queues every further tag for the pump.
#pragma once

#include "blockingcall.h"
#include "fanout.h"
#include "platform/socket.h"
#include "settings.h"
#include "thread.h"

#include <cstdint>

#include <netinet/in.h>

class CBlock;

// A head, and each tag, must arrive whole within this time: a peer that connects and idles, or sends
// a byte now and then, cannot hold the gate while the real encoder waits.
constexpr uint32_t kGateArrivalMs = 10000;

class CGateway : public CThread {
public:
    explicit CGateway(RelaySettings* settings);
    ~CGateway() override;

    // Wakes a blocked accept and a receive from a connected encoder; called after SignalStop.
    void CloseListener();
    static void CloseSocket(SOCKET s);
    // Sends the stored head to one viewer: the FLV header and first tag, then the latest AAC and AVC
    // sequence headers stamped 0. False when there is no stored head or a send fell short.
    bool SendHead(SOCKET s);
    // The stored head and the sequence headers that go with it, shared; all empty before any head.
    struct Head {
        fan::BlockRef head;
        fan::BlockRef audioConfig;
        fan::BlockRef videoConfig;
    };
    Head HeadBlocks();

    bool ReadHead(SOCKET s);
    bool ReadTag(SOCKET s);
    // Exactly n bytes before the current deadline; n, or -1 when the peer closed, the receive failed
    // or time ran out.
    int32_t ReceiveAll(SOCKET s, uint8_t* buffer, int32_t n);
    void ReportError();

    RelaySettings* settings;
    SOCKET listener = INVALID_SOCKET;
    sockaddr_in bindAddress{};
    uint8_t headBlock[24] = {};
    uint8_t* headBody = nullptr;
    int32_t headBodyLength = 0;
    // Kept with the stored head: a viewer cannot decode AAC or AVC without them, and the encoder sends
    // them only once, right after its head.
    CBlock* audioConfig = nullptr;
    CBlock* videoConfig = nullptr;
    uint8_t tagBlock[12] = {};
    int32_t tagRestLength = 0;
    uint8_t* tagRest = nullptr;
    CMonitor headLock;
    // Counts the encoders whose head was stored; the tags of each carry it.
    uint32_t epoch = 0;

protected:
    void Run() override;

private:
    // Keeps a copy of a sequence header tag, stamped 0, with the stored head.
    void StoreConfig(const CBlock* block, bool audio);

    CBlockingCall encoder_;
    fan::BlockRef head_;     // headBlock and headBody in one shared buffer
    int64_t deadline_ = 0;   // MonotonicMs by which the head or tag being read must be whole
};
