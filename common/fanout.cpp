#include "fanout.h"

#include "fanshard.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>

namespace fan {

// ---- Block ----

// Just past the largest chunk glibc's per-thread cache takes (1032 bytes).
constexpr size_t kSmallestBlockAllocation = 1040;

Block* Block::Create(size_t size)
{
    if (size > UINT32_MAX)
        return nullptr;
    // Never a small chunk: glibc keeps small chunks freed on a sender thread in that thread's own
    // cache, where the producer's thread never finds them again, so a stream of small tags made the
    // relay's memory creep up. Chunks past that cache's limit go back to the producer's pool.
    void* memory = std::malloc(std::max(sizeof(Block) + size, kSmallestBlockAllocation));
    if (!memory)
        return nullptr;
    Block* block = new (memory) Block;
    block->size_ = static_cast<uint32_t>(size);
    return block;
}

Block* Block::Gather(std::initializer_list<std::pair<const void*, size_t>> pieces)
{
    size_t total = 0;
    for (const auto& piece : pieces)
        total += piece.second;
    Block* block = Create(total);
    if (!block)
        return nullptr;
    uint8_t* to = block->Data();
    for (const auto& piece : pieces) {
        if (piece.second)
            std::memcpy(to, piece.first, piece.second);
        to += piece.second;
    }
    return block;
}

void Block::Release(int32_t count)
{
    if (refs_.fetch_sub(count, std::memory_order_acq_rel) == count) {
        this->~Block();
        std::free(this);
    }
}

// ---- BlockQueue ----

BlockQueue::~BlockQueue()
{
    ReleaseAll();
    std::free(items_);
}

bool BlockQueue::Push(const QueueEntry& entry)
{
    if (count_ == capacity_) {
        size_t grown = capacity_ ? capacity_ * 2 : 16;
        auto* items = static_cast<QueueEntry*>(std::malloc(grown * sizeof(QueueEntry)));
        if (!items)
            return false;
        for (size_t i = 0; i < count_; ++i)
            items[i] = At(i);
        std::free(items_);
        items_ = items;
        capacity_ = grown;
        head_ = 0;
    }
    items_[(head_ + count_) & (capacity_ - 1)] = entry;
    ++count_;
    return true;
}

void BlockQueue::Pop()
{
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
}

bool BlockQueue::Append(BlockQueue& other)
{
    if (count_ == 0 && capacity_ <= other.capacity_) {
        // The usual case: the sender's queue is empty, so the two swap storage and nothing is copied.
        std::swap(items_, other.items_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
        return true;
    }
    while (!other.Empty()) {
        if (!Push(other.Front()))
            return false;
        other.Pop();
    }
    return true;
}

void BlockQueue::Shrink()
{
    if (count_ == 0 && capacity_ > 256) {
        std::free(items_);
        items_ = nullptr;
        capacity_ = 0;
        head_ = 0;
    }
}

void BlockQueue::ReleaseAll()
{
    while (!Empty()) {
        Front().block->Release();
        Pop();
    }
}

// ---- Viewer ----

Viewer::Viewer(SOCKET socket) : socket_(socket) {}

Viewer::~Viewer() = default;

// Whatever the bound, one whole tag of the largest size FLV allows fits beyond it: such a tag must
// reach a viewer that reads, also right behind others.
static size_t BacklogLimit(const Options& options)
{
    constexpr size_t kLargestTag =
        flv::kTagHeaderBytes + flv::kMaxDataSize + flv::kPreviousTagSizeBytes + sizeof(QueueEntry);
    return options.backlogBytes > SIZE_MAX - kLargestTag ? SIZE_MAX : options.backlogBytes + kLargestTag;
}

bool Viewer::Queue(const QueueEntry& entry)
{
    if (queued_.dropping)
        return false;
    entry.block->AddRef();
    int64_t cost = static_cast<int64_t>(entry.Cost());
    int64_t backlog = backlogBytes_.fetch_add(cost, std::memory_order_relaxed) + cost;
    size_t limit = shard_ ? BacklogLimit(shard_->Owner().Settings()) : SIZE_MAX;
    if (static_cast<size_t>(backlog) > limit || !queued_.pending.Push(entry)) {
        backlogBytes_.fetch_sub(cost, std::memory_order_relaxed);
        entry.block->Release();
        // Too far behind, or out of memory: the viewer goes, as a failed send would drop it.
        queued_.dropping = true;
        if (shard_)
            shard_->MarkDirty(this);
        return false;
    }
    if (shard_)
        shard_->MarkDirty(this);
    return true;
}

bool Viewer::QueueRaw(Block* block)
{
    QueueEntry entry{block, CoarseMonotonicMs(), {}, false};
    return Queue(entry);
}

bool Viewer::QueueTag(Block* block, uint32_t ms)
{
    if (block->Size() < static_cast<size_t>(flv::kTagHeaderBytes))
        return QueueRaw(block);
    QueueEntry entry{block, CoarseMonotonicMs(), {}, true};
    std::memcpy(entry.header, block->Data(), flv::kTagHeaderBytes);
    flv::WriteTimestamp(entry.header, ms);
    return Queue(entry);
}

// ---- FanOut ----

FanOut::FanOut(const Options& options) : options_(options)
{
    if (options_.threads <= 0)
        options_.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
}

FanOut::~FanOut()
{
    Stop();
    Clear();
}

void FanOut::VisitEach(void (*visit)(void* context, Viewer& viewer), void* context)
{
    for (auto& shard : shards_) {
        if (shard->Visit(visit, context))
            shard->Wake();
    }
}

bool FanOut::Start()
{
    if (running_)
        return true;
    if (!shards_.empty())
        return false;  // stopped for good
    for (int i = 0; i < options_.threads; ++i) {
        auto shard = std::make_unique<Shard>(*this);
        if (!shard->Start()) {
            shard->Stop();
            break;
        }
        shards_.push_back(std::move(shard));
    }
    running_ = !shards_.empty();
    return running_;
}

void FanOut::Stop()
{
    for (auto& shard : shards_)
        shard->Stop();
    running_ = false;
}

void FanOut::Clear()
{
    for (auto& shard : shards_)
        count_.fetch_sub(shard->Clear());
}

bool FanOut::WritesInBatches() const
{
    if (shards_.empty())
        return false;
    for (const auto& shard : shards_) {
        if (!shard->Batching())
            return false;
    }
    return true;
}

bool FanOut::Add(std::unique_ptr<Viewer> viewer)
{
    if (!running_ || !viewer)
        return false;
    int flags = ::fcntl(viewer->socket_, F_GETFL);
    if (flags < 0 || ::fcntl(viewer->socket_, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    // The writes are already gathered: each goes out at once rather than wait for the last one's
    // acknowledgement.
    SetNoDelay(viewer->socket_);
    // The least busy of two threads picked in turn keeps the threads evenly loaded as viewers come
    // and go.
    size_t turn = nextShard_.fetch_add(1);
    Shard* a = shards_[turn % shards_.size()].get();
    Shard* b = shards_[(turn + 1) % shards_.size()].get();
    Shard* shard = b->Size() < a->Size() ? b : a;
    count_.fetch_add(1);
    bool wake = false;
    if (!shard->Add(viewer.get(), wake)) {
        count_.fetch_sub(1);
        return false;
    }
    viewer.release();
    if (wake)
        shard->Wake();
    return true;
}

}  // namespace fan
