#include "cache.h"

#include "clients.h"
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
        blocks.push_back(std::move(block));
    }
    queued.Set();
}

void CCache::Flush(CClients* clients, const std::function<StreamHead()>& currentHead)
{
    CMonitorLock hold(lock);
    if (blocks.empty())
        return;
    StreamHead head = currentHead ? currentHead() : StreamHead();
    while (!blocks.empty()) {
        if (clients)
            clients->Broadcast(blocks.front(), head);
        blocks.pop_front();
    }
}

void CCache::Clear()
{
    CMonitorLock hold(lock);
    blocks.clear();
}
