// The viewers: each one's connection and clock, and the list the pump hands tags to.
#pragma once

#include "fanout.h"
#include "flvformat.h"
#include "platform/socket.h"
#include "thread.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class CBlock;
struct StreamHead;

// CClient is the relay's viewer record (the engine's receiver connection of the same name is another
// class): one admitted viewer's socket, address and clock.
class CClient : public fan::Viewer {
public:
    // Starts the viewer's clock and writes the line " is connected.".
    CClient(SOCKET socket, uint32_t address);
    // Closes the socket and writes the line " is disconnected.".
    ~CClient() override;

    // Milliseconds since the viewer was admitted, on the monotonic clock; the low 32 bits.
    int32_t ElapsedMs();
    // The viewer's time for a tag stamped encoderMs (TimestampExtended included) by encoder
    // connection epoch: 0 at the viewer's first tag, then the encoder's own spacing. When a new
    // encoder starts its clock again, the viewer's time goes on from where it was.
    uint32_t StreamTime(uint32_t encoderMs, uint32_t epoch);

    int64_t connectTime;  // MonotonicMs at admission
    SOCKET socket;
    uint32_t address;     // IPv4, network byte order
    bool needsHead = true;      // no stream head has reached it yet
    bool needsKeyFrame = true;  // video inter frames are held back until its first key frame

private:
    bool timed_ = false;   // has had a tag
    uint32_t epoch_ = 0;   // the encoder connection its clock follows
    uint32_t base_ = 0;    // that encoder's time at the viewer's first tag from it
    int64_t offset_ = 0;   // the viewer's time at that tag
    int64_t latest_ = 0;   // the highest time the viewer has been given
};

class CClients {
public:
    CClients();
    virtual ~CClients();

    // Takes ownership. A head that is there is queued first, so no tag can reach the viewer ahead of
    // its head.
    void Add(CClient* client, const StreamHead& head);
    void Count(int32_t& count);
    // Queues whole tag records, in order, for every viewer with the viewer's own time stamps; nobody
    // waits for a viewer's socket here. A viewer listed before there was a head gets head.head first.
    // The records of one call go out to a viewer together.
    void Broadcast(const CBlock* blocks, size_t count, const StreamHead& head);
    void Broadcast(const CBlock& block, const StreamHead& head) { Broadcast(&block, 1, head); }
    // Stops the senders and destroys every viewer.
    void Clear();
    // Ends sending for good, so a stop never waits on a stalled viewer.
    void StopSending();

    // Taken by Add and Broadcast, which only queue, and around starting and stopping the senders.
    CMonitor lock;

private:
    fan::FanOut fan_;
    bool stopped_ = false;
    // What Broadcast reads once per record rather than once per viewer; storage kept.
    struct Record {
        fan::Block* block;
        flv::TagKind kind;
        uint32_t encoderMs;
        uint32_t epoch;
    };
    std::vector<Record> records_;
};
