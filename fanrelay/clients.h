// The viewers: each one's connection and clock, and the list the pump hands tags to.
#pragma once

#include "cache.h"
#include "fanout.h"
#include "flvformat.h"
#include "platform/socket.h"
#include "thread.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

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
    // connection epoch: 0 at the viewer's first tag, then the encoder's own spacing, however long the
    // viewer stays (written modulo 2^32, as FLV counts). When a new encoder starts its clock again,
    // the viewer's time goes on from where it was, and so it does when the encoder's clock goes back by
    // more than a reordering on the same connection (picture or sound behind its own kind's latest
    // time, and behind the encoder's latest: sound that merely trails the picture is not a new time
    // line, however far). False for sound from before the viewer's first tag
    // of that encoder: an encoder stamps sound by when it was made, so its sound trails the picture
    // sent beside it by the encoder's delay, and what lies before a viewer's start is not the
    // viewer's (stamped at its start, several such tags would share one stamp).
    bool StreamTime(uint32_t encoderMs, uint32_t epoch, flv::TagKind kind, uint32_t* time);
    // Queues the stream head and the sequence headers kept with it, and remembers what they were: the
    // tags they stand for, and those of earlier encoders, are not queued for this viewer again.
    void QueueHead(const StreamHead& head, bool withConfig);
    // Whether a broadcast tag goes to this viewer: not when its head already stood for it.
    bool Wants(flv::TagKind kind, uint32_t epoch, uint64_t serial) const;

    int64_t connectTime;  // MonotonicMs at admission
    SOCKET socket;
    uint32_t address;     // IPv4, network byte order
    bool needsHead = true;      // no stream head has reached it yet
    bool needsKeyFrame = true;  // video inter frames are held back until its first key frame

private:
    // The viewer's clock follows the encoder's from encoderMs on, right after what it has had.
    void StartStretch(uint32_t encoderMs);

    uint32_t headEpoch_ = 0;     // the encoder whose head it got
    uint64_t configSerial_ = 0;  // the latest sequence header that came with that head
    bool timed_ = false;     // has had a tag
    uint32_t epoch_ = 0;     // the encoder connection its clock follows
    int64_t start_ = 0;      // the viewer's time at the first tag of the stretch
    uint32_t frontMs_ = 0;   // the encoder's latest time in the stretch
    int64_t front_ = 0;      // the viewer's time at that tag
    int64_t latest_ = 0;     // the highest time the viewer has been given
    // The encoder's latest time of each kind, picture and sound, on this encoder connection.
    struct Track {
        uint32_t ms = 0;
        bool seen = false;
    };
    Track tracks_[2];
};

class CClients : public TagReceiver {
public:
    CClients();
    virtual ~CClients();

    // Takes ownership. The head as currentHead gives it under the list's lock, with its sequence
    // headers, is queued first: whenever the viewer joins, it has them before its first tag.
    void Add(CClient* client, const HeadSource& currentHead);
    void Count(int32_t& count);
    // Queues whole tag records, in order, for every viewer with the viewer's own time stamps; nobody
    // waits for a viewer's socket here. A viewer listed before there was a head gets head.head first.
    // The records of one call go out to a viewer together.
    void Broadcast(const CBlock* blocks, size_t count, const StreamHead& head) override;
    void Broadcast(const CBlock& block, const StreamHead& head) { Broadcast(&block, 1, head); }
    // Stops the senders and destroys every viewer.
    void Clear();
    // Ends sending for good, so a stop never waits on a stalled viewer.
    void StopSending();

    // Taken by Add and Broadcast, which only queue, and around starting and stopping the senders.
    CMonitor lock;
    // For tests: runs in Add before the list is locked. Holding it there lets the stream move on
    // while a viewer is being admitted.
    std::function<void()> beforeListing;

private:
    fan::FanOut fan_;
    bool stopped_ = false;
    // What Broadcast reads once per record rather than once per viewer; storage kept.
    struct Record {
        fan::Block* block;
        flv::TagKind kind;
        uint32_t encoderMs;
        uint32_t epoch;
        uint64_t serial;
    };
    std::vector<Record> records_;
};
