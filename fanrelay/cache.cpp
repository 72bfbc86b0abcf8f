#include "cache.h"

#include "clients.h"

#include <cstring>
#include <new>

CBlock::CBlock(const uint8_t* tagBlock, const uint8_t* rest, int32_t restLength)
{
    data = new (std::nothrow) uint8_t[static_cast<size_t>(restLength) + 12];
    if (!data)
        return;
    length = restLength + 12;
    std::memcpy(data, tagBlock, 12);
    if (restLength > 0)
        std::memcpy(data + 12, rest, static_cast<size_t>(restLength));
}

CBlock::~CBlock()
{
    delete[] data;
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
            clients->Broadcast(block->data, block->length, gateway);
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
