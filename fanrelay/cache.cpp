#include "cache.h"

#include "clients.h"

CBlock::CBlock(const uint8_t* tagBlock, const uint8_t* rest, int32_t restLength)
    : shared(fan::Block::Gather({{tagBlock, flv::kTagBlockBytes},
                                 {rest, restLength > 0 ? static_cast<size_t>(restLength) : 0}}))
{
    if (!shared)
        return;
    data = shared->Data();
    length = static_cast<int32_t>(shared->Size());
}

CCache::~CCache()
{
    Clear();
}

void CCache::Add(CBlock* block)
{
    CMonitorLock hold(lock);
    blocks.push_back(block);
}

void CCache::Flush(CClients* clients, CGateway* gateway)
{
    CMonitorLock hold(lock);
    while (!blocks.empty()) {
        CBlock* block = blocks.front();
        if (clients)
            clients->Broadcast(*block, gateway);
        blocks.pop_front();
        delete block;
    }
}

void CCache::Clear()
{
    CMonitorLock hold(lock);
    while (!blocks.empty()) {
        delete blocks.front();
        blocks.pop_front();
    }
}
