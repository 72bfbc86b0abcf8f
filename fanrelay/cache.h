// One queued tag record, and the queue that carries tags from the gateway to the pump.
#pragma once

#include "fanout.h"
#include "thread.h"

#include <cstdint>
#include <deque>

class CClients;
class CGateway;

class CBlock {
public:
    // Copies the 12-byte tag block and the rest of the tag into one shared buffer, which every viewer's
    // queue then references; data stays null when no buffer could be had.
    CBlock(const uint8_t* tagBlock, const uint8_t* rest, int32_t restLength);
    virtual ~CBlock() = default;
    CBlock(const CBlock&) = delete;
    CBlock& operator=(const CBlock&) = delete;

    uint8_t* data = nullptr;
    int32_t length = 0;
    // Which encoder connection the tag came from: a new one starts its clock again.
    uint32_t epoch = 0;
    fan::BlockRef shared;
};

class CCache {
public:
    CCache() = default;
    virtual ~CCache();

    // Takes ownership of the block.
    void Add(CBlock* block);
    // Hands every queued block to every viewer in arrival order and destroys it. gateway supplies the
    // stream head for viewers that joined before there was one.
    void Flush(CClients* clients, CGateway* gateway = nullptr);
    void Clear();

    CMonitor lock;
    std::deque<CBlock*> blocks;
};
