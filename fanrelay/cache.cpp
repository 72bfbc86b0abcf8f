/*
 * Carries tags from the gateway to the pump: Add counts the waiting bytes, Publish turns a
 * non-zero count into one wake-up, and Flush swaps the whole queue out under the lock, then
 * broadcasts it.
 */
#include "cache.h"

#include "flvformat.h"

CBlock::CBlock(const uint8_t* tagBlock, const uint8_t* rest, int32_t restLength, uint32_t epoch)
    : shared(fan::Block::Gather({{tagBlock, flv::kTagBlockBytes},
                                 {rest, restLength > 0 ? static_cast<size_t>(restLength) : 0}})),
      epoch(epoch)
{
}

CCache::~CCache()
{
    Clear();
}

void CCache::Add(CBlock block)
{
    {
        CMonitorLock hold(lock);
        unpublished_ += block ? static_cast<size_t>(block.Length()) : 0;
        blocks.push_back(std::move(block));
        // With 200 KB waiting, a 56 KB tag reaches the limit and wakes the pump at once.
        if (unpublished_ < kPublishBytes)
            return;
    }
    Publish();
}

void CCache::Publish()
{
    {
        CMonitorLock hold(lock);
        if (unpublished_ == 0)
            return;
        unpublished_ = 0;
    }
    queued.Set();
}

void CCache::Flush(TagReceiver* clients, const HeadSource& currentHead)
{
    StreamHead head;
    {
        CMonitorLock hold(lock);
        if (blocks.empty())
            return;
        head = currentHead ? currentHead() : StreamHead();
        // blocks gets the emptied vector, whose capacity is reused; taking_ is then read without
        // the lock, so only one thread may flush.
        taking_.swap(blocks);
        unpublished_ = 0;  // taken, whether the gateway has told the pump or not
    }
    // Outside the lock, so that the gateway goes on queuing meanwhile.
    if (clients)
        clients->Broadcast(taking_.data(), taking_.size(), head);
    taking_.clear();
}

void CCache::Clear()
{
    CMonitorLock hold(lock);
    blocks.clear();
    unpublished_ = 0;
}
