#include "fanout.h"

#include "fanshard.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sched.h>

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

// The processors this process may run on: taskset and a container's CPU set leave it fewer than the
// machine has.
static int UsableCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return std::max(1, CPU_COUNT(&allowed));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

FanOut::FanOut(const Options& options) : options_(options)
{
    if (options_.threads <= 0)
        options_.threads = std::max(1, UsableCpus() / 2);
    shards_.resize(static_cast<size_t>(options_.threads));
}

FanOut::~FanOut()
{
    Stop();
    Clear();
}

void FanOut::VisitEach(void (*visit)(void* context, Viewer& viewer), void* context)
{
    size_t started = started_.load(std::memory_order_acquire);
    for (size_t i = 0; i < started; ++i) {
        if (shards_[i]->Visit(visit, context))
            shards_[i]->Wake();
    }
}

bool FanOut::Start()
{
    if (running_)
        return true;
    if (stopped_)
        return false;  // stopped for good
    {
        std::lock_guard<std::mutex> hold(growing_);
        nextGrowMs_ = 0;  // a start tries whatever the last try was
    }
    Grow();
    running_ = Threads() > 0;
    return running_;
}

void FanOut::Grow()
{
    std::unique_lock<std::mutex> hold(growing_, std::try_to_lock);
    int64_t now = MonotonicMs();
    if (!hold.owns_lock() || now < nextGrowMs_)
        return;  // another caller is at it, or it was tried a moment ago
    nextGrowMs_ = now + kRetryMs;
    for (size_t i = started_.load(std::memory_order_relaxed); i < shards_.size(); ++i) {
        std::unique_ptr<Shard> shard(new (std::nothrow) Shard(*this));
        if (!shard || !shard->Start())
            return;  // short of descriptors, threads or memory: the rest wait for the next try
        shards_[i] = std::move(shard);
        started_.store(i + 1, std::memory_order_release);
    }
}

void FanOut::Stop()
{
    size_t started = started_.load(std::memory_order_acquire);
    for (size_t i = 0; i < started; ++i)
        shards_[i]->Stop();
    stopped_ = stopped_ || started > 0;
    running_ = false;
}

void FanOut::Clear()
{
    size_t started = started_.load(std::memory_order_acquire);
    for (size_t i = 0; i < started; ++i)
        count_.fetch_sub(shards_[i]->Clear());
}

bool FanOut::WritesInBatches() const
{
    size_t started = started_.load(std::memory_order_acquire);
    if (started == 0)
        return false;
    for (size_t i = 0; i < started; ++i) {
        if (!shards_[i]->Batching())
            return false;
    }
    return true;
}

int FanOut::Add(std::unique_ptr<Viewer> viewer)
{
    if (!viewer)
        return EINVAL;
    if (!running_)
        return ESHUTDOWN;
    int flags = ::fcntl(viewer->socket_, F_GETFL);
    if (flags < 0 || ::fcntl(viewer->socket_, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    // The writes are already gathered: each goes out at once rather than wait for the last one's
    // acknowledgement.
    SetNoDelay(viewer->socket_);
    if (Threads() < options_.threads)
        Grow();
    // The least busy of two threads picked in turn keeps the threads evenly loaded as viewers come
    // and go.
    size_t started = started_.load(std::memory_order_acquire);
    size_t turn = nextShard_.fetch_add(1);
    Shard* a = shards_[turn % started].get();
    Shard* b = shards_[(turn + 1) % started].get();
    Shard* shard = b->Size() < a->Size() ? b : a;
    count_.fetch_add(1);
    bool wake = false;
    if (int error = shard->Add(viewer.get(), wake)) {
        count_.fetch_sub(1);
        return error;
    }
    viewer.release();
    if (wake)
        shard->Wake();
    return 0;
}

}  // namespace fan
