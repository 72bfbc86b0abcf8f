// One queued tag record, the stream head that viewers get before their tags, and the queue that
// carries tags from the gateway to the pump.
#pragma once

#include "fanout.h"
#include "thread.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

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
    // The gateway's count of the tags it has queued, this one included: tells whether a sequence
    // header a viewer got with its head is this tag or a later one.
    uint64_t serial = 0;
};

// The stored stream head (FLV header and first tag) and the latest sequence headers that go with it,
// stamped 0; all empty before any encoder has sent a head. A copy shares the buffers.
struct StreamHead {
    fan::BlockRef head;
    fan::BlockRef audioConfig;
    fan::BlockRef videoConfig;
    uint32_t epoch = 0;  // the encoder connection it came from
    uint64_t configSerial = 0;  // the serial of the latest sequence header tag kept here
};

// The stream head as it is at the moment of the call.
using HeadSource = std::function<StreamHead()>;

// What the pump hands the queued tags to: the viewer list.
class TagReceiver {
public:
    // Queues whole tag records, in order, for every viewer; head is the stream head at that moment.
    virtual void Broadcast(const CBlock* blocks, size_t count, const StreamHead& head) = 0;

protected:
    ~TagReceiver() = default;
};

// CCache is the relay's tag queue (not a cache of anything): the gateway appends, the pump empties it.
class CCache {
public:
    CCache() = default;
    virtual ~CCache();

    // Queues a block; the pump is told at the next Publish, or now when that much is waiting that an
    // encoder sending without a pause must not hold it any longer.
    void Add(CBlock block);
    // Wakes the pump for what was added since the last call. The gateway calls it when it has read
    // all that has arrived, so tags that an encoder sends together reach the viewers together.
    void Publish();
    // Hands every queued block to every viewer in arrival order, all in one go, and lets them go.
    // currentHead gives, under the queue's lock, the head that a viewer listed before there was one
    // gets ahead of its first tag: a head is stored before its encoder's tags are queued, so every
    // queued tag has its head by then.
    void Flush(TagReceiver* clients, const HeadSource& currentHead = nullptr);
    void Clear();

    CMonitor lock;
    std::vector<CBlock> blocks;
    // Set by Publish: wakes the pump, which passes tags on as they come instead of on a tick.
    CEvent queued;

private:
    static constexpr size_t kPublishBytes = 256 * 1024;

    size_t unpublished_ = 0;  // bytes; guarded by lock
    std::vector<CBlock> taking_;  // the pump's: the blocks being handed out, storage kept
};
