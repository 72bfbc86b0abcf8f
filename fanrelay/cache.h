// One queued tag record, the stream head that viewers get before their tags, and the queue that
// carries tags from the gateway to the pump.
#pragma once

#include "fanout.h"
#include "thread.h"

#include <cstdint>
#include <deque>
#include <functional>

class CClients;

// One whole tag record (tag header, body, PreviousTagSize) in a buffer that every viewer's queue
// then references.
class CBlock {
public:
    CBlock() = default;
    // Adopts a buffer that holds one whole tag record.
    CBlock(fan::BlockRef tag, uint32_t epoch) : shared(std::move(tag)), epoch(epoch) {}
    // Copies the 12-byte tag block and the rest of the tag into one new buffer; empty when no buffer
    // could be had.
    CBlock(const uint8_t* tagBlock, const uint8_t* rest, int32_t restLength, uint32_t epoch = 0);

    explicit operator bool() const { return static_cast<bool>(shared); }
    uint8_t* Data() const { return shared->Data(); }
    int32_t Length() const { return static_cast<int32_t>(shared->Size()); }

    fan::BlockRef shared;
    // Which encoder connection the tag came from: a new one starts its clock again.
    uint32_t epoch = 0;
};

// The stored stream head (FLV header and first tag) and the latest sequence headers that go with it,
// stamped 0; all empty before any encoder has sent a head. A copy shares the buffers.
struct StreamHead {
    fan::BlockRef head;
    fan::BlockRef audioConfig;
    fan::BlockRef videoConfig;
    uint32_t epoch = 0;  // the encoder connection it came from
};

// CCache is the relay's tag queue (not a cache of anything): the gateway appends, the pump empties it.
class CCache {
public:
    CCache() = default;
    virtual ~CCache();

    void Add(CBlock block);
    // Hands every queued block to every viewer in arrival order and lets it go. currentHead gives, under
    // the queue's lock, the head that a viewer listed before there was one gets ahead of its first tag:
    // a head is stored before its encoder's tags are queued, so every queued tag has its head by then.
    void Flush(CClients* clients, const std::function<StreamHead()>& currentHead = nullptr);
    void Clear();

    CMonitor lock;
    std::deque<CBlock> blocks;
    // Set by Add: wakes the pump, which passes tags on as they come instead of on a tick.
    CEvent queued;
};
