// The encoder gateway: reads the heads of all waiting gate connections side by side, lets the first
// one whose head arrives whole become the encoder, keeps its stream head for viewers that join later,
// and queues every further tag for the pump. One encoder is served at a time.
#pragma once

#include "blockingcall.h"
#include "cache.h"
#include "platform/socket.h"
#include "settings.h"
#include "thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A head must arrive whole within this much of being read, and each tag within this time: a peer that
// connects and idles, or sends a byte now and then, is let go in the end.
constexpr uint32_t kGateArrivalMs = 10000;
// Gate connections whose heads are read at once; later ones wait in the listen queue.
constexpr size_t kGateWaitingMax = 128;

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
    // A gate connection waiting for its turn. What it has sent is kept; its head's time runs only
    // while no encoder is served.
    struct Waiting {
        SOCKET socket = INVALID_SOCKET;
        std::vector<uint8_t> received;
        int64_t leftMs = kGateArrivalMs;  // time left for its head
        int64_t deadline = 0;             // MonotonicMs by which it must be whole, while being read
    };
    enum class HeadState { Partial, Whole, Refused };

    // Reads every waiting connection's head, taking new connections as they come, until one head is
    // whole; null when the thread is to stop.
    std::unique_ptr<Waiting> ChooseEncoder();
    // Reads what has arrived of one head, without waiting.
    HeadState ReadHead(Waiting& peer);
    void StoreHead(const std::vector<uint8_t>& head);
    // Relays the encoder's tags until it leaves, fails or the thread is to stop.
    void Serve(Waiting& encoder);
    bool ReadTag(SOCKET s, CBlock& tag);
    // Exactly n bytes before deadline_; n, or -1 when the peer closed, the receive failed or time ran
    // out.
    int32_t ReceiveAll(SOCKET s, uint8_t* buffer, int32_t n);
    // Keeps a copy of a sequence header tag, stamped 0, with the stored head.
    void StoreConfig(const CBlock& tag, bool audio);
    static void Disconnect(SOCKET s);

    CBlockingCall encoder_;
    std::vector<std::unique_ptr<Waiting>> waiting_;
    StreamHead head_;
    uint32_t epoch_ = 0;     // counts the encoders whose head was stored; their tags carry it
    int64_t deadline_ = 0;   // MonotonicMs by which the tag being read must be whole
};
