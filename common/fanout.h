// The fan-out core shared by the relay and the engine's pull sink: one live stream to many viewers,
// where no viewer can hold up another or the producer.
//
// Each tag is stored once in a reference-counted Block. Every viewer has its own queue of references;
// a tag queued with its own header carries that viewer's time stamp, fixed when it is queued. Sockets
// are non-blocking and written by sender threads (each a Shard, fanshard.h, with one epoll set; a
// viewer stays on one thread, so its bytes stay in order). A sender writes a viewer's tags as soon as they are queued; what is queued
// while the viewer's socket is full, or while the sender is busy with other viewers, goes out together
// in the viewer's next gathered sendmsg (in the same pass when the viewer's turn has not come yet).
// A pass hands its viewers' writes to the kernel in batches (sendring.h) where the system allows.
// Producers take a lock only to move references into the queues, never across a send, and wake each
// sender thread at most once however many of its viewers they fed.
#pragma once

#include "flvformat.h"
#include "platform/socket.h"
#include "sendring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fan {

// Bytes that many queues share; freed with the last reference.
class Block {
public:
    // A block of size bytes with one reference held by the caller; null when memory ran out.
    static Block* Create(size_t size);
    // A block holding a copy of the pieces, one after the other.
    static Block* Gather(std::initializer_list<std::pair<const void*, size_t>> pieces);

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    size_t Size() const { return size_; }

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Gives up count references at once.
    void Release(int32_t count = 1);

private:
    Block() = default;
    std::atomic<int32_t> refs_{1};
    uint32_t size_ = 0;
    uint64_t align_ = 0;  // keeps the bytes that follow 16-byte aligned
};

// An owning reference to a Block.
class BlockRef {
public:
    BlockRef() = default;
    // Adopts a reference the caller holds (as Block::Create gives it).
    explicit BlockRef(Block* adopt) : block_(adopt) {}
    BlockRef(const BlockRef& other) : block_(other.block_)
    {
        if (block_)
            block_->AddRef();
    }
    BlockRef(BlockRef&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    BlockRef& operator=(BlockRef other) noexcept
    {
        std::swap(block_, other.block_);
        return *this;
    }
    ~BlockRef()
    {
        if (block_)
            block_->Release();
    }
    Block* get() const { return block_; }
    Block* operator->() const { return block_; }
    explicit operator bool() const { return block_ != nullptr; }

private:
    Block* block_ = nullptr;
};

struct Options {
    // Sender threads; 0 gives one per two of the processors this process may run on (taskset, a
    // container's CPU set). The sends are nearly all kernel work, and every
    // thread wakes for the same tags at the same moment: past that many they only get in each other's
    // way (1000 viewers at 1 Mbit/s cost 12% more CPU with one thread per core), while a busier thread
    // gathers more tags into each write.
    int threads = 0;
    // A viewer whose oldest unsent byte is older than this has fallen behind for good, or stopped
    // reading: it is dropped. Long enough for a slow but living link to catch up after a burst.
    uint32_t backlogMs = 4000;
    // And whatever the stream's rate, a viewer never holds more than this unsent beyond one tag of the
    // largest size FLV allows (which therefore always gets through to a viewer that reads).
    size_t backlogBytes = 16u << 20;
    // A viewer that closed its sending side may still be reading (some clients half-close after their
    // request), so it is kept. A peer that closed for good shows itself only when something is sent to
    // it (it answers with a reset); while nothing is, it cannot be told from a half-closed one, so it
    // is let go once nothing has been queued for it for this long. Longer than the gaps of a
    // one-frame-a-second stream.
    uint32_t hungUpIdleMs = 2000;
    // Hand each pass's writes to the kernel many at a time (io_uring) where the system offers it,
    // which takes a good part of the CPU of a write to many viewers; false writes one call at a time.
    bool batchedWrites = true;
    // Opens the ring a sender thread hands its batches to, with room for that many writes; unset
    // gives the system's io_uring. Tests put a stand-in here.
    std::function<std::unique_ptr<SendRing>(unsigned writes)> openRing;
};

// One queued piece of a viewer's stream: a reference to a block, with the viewer's own copy of the
// tag header when the tag carries the viewer's time stamp.
struct QueueEntry {
    Block* block;  // one reference
    int64_t queuedMs;
    uint8_t header[flv::kTagHeaderBytes];
    bool ownHeader;
    size_t Bytes() const { return block->Size(); }
    // What it holds of the viewer's backlog: its bytes and the entry itself, so that a stream of tiny
    // tags is bounded as well.
    size_t Cost() const { return block->Size() + sizeof(QueueEntry); }
};

// A first-in first-out queue of QueueEntries that keeps its storage, so steady streaming allocates
// nothing per tag. It owns the references it holds.
class BlockQueue {
public:
    BlockQueue() = default;
    ~BlockQueue();
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    // Takes over the entry's reference; false (and nothing taken) when memory ran out.
    bool Push(const QueueEntry& entry);
    QueueEntry& Front() { return items_[head_]; }
    QueueEntry& At(size_t i) { return items_[(head_ + i) & (capacity_ - 1)]; }
    // Forgets the front entry; its reference is the caller's to release.
    void Pop();
    size_t Size() const { return count_; }
    bool Empty() const { return count_ == 0; }
    size_t Capacity() const { return capacity_; }
    // Moves every entry of other to the end of this one; false when memory ran out (what could not be
    // moved stays in other).
    bool Append(BlockQueue& other);
    void ReleaseAll();
    // Gives back storage that a burst made large, once the queue is empty.
    void Shrink();

private:
    QueueEntry* items_ = nullptr;
    size_t capacity_ = 0;  // a power of two
    size_t head_ = 0;
    size_t count_ = 0;
};

class FanOut;
class Shard;

// One viewer's connection and queue. Owners derive from it for their own per-viewer state; the fan-out
// owns the object once added and deletes it when the viewer goes: the owner's destructor closes the
// socket.
class Viewer {
public:
    explicit Viewer(SOCKET socket);
    virtual ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    SOCKET Socket() const { return socket_; }

    // Producer side: before the viewer is added, or inside FanOut::ForEach. false once the viewer is
    // being dropped (nothing more is queued for it).
    // The block's bytes as they are.
    bool QueueRaw(Block* block);
    // A whole tag record; this viewer's copy of its header carries ms as Timestamp and
    // TimestampExtended. The block must hold at least the 11-byte tag header.
    bool QueueTag(Block* block, uint32_t ms);
    bool Dropping() const { return queued_.dropping; }

private:
    friend class Shard;
    friend class FanOut;
    friend class Roster;

    static constexpr size_t kNotListed = SIZE_MAX;

    bool Queue(const QueueEntry& entry);

    SOCKET socket_;
    Shard* shard_ = nullptr;
    // Raised by producers as they queue, lowered by the sender thread as bytes go out.
    std::atomic<int64_t> backlogBytes_{0};

    // What producers and the sender thread share: only under the shard's lock (before Add, the
    // producer's alone).
    struct Queued {
        size_t listSlot = kNotListed;  // place in the shard's viewer list
        BlockQueue pending;            // queued since the sender last took them
        bool dirty = false;            // listed among the viewers fed since then
        bool dropping = false;         // nothing more is queued for it
    } queued_;

    // The sender thread's alone.
    struct Sending {
        BlockQueue queue;                 // taken from pending, not yet written whole
        size_t sentOffset = 0;            // bytes of the front entry already written
        bool writable = true;
        bool ready = false;               // listed for the sender's next writes
        bool dropping = false;            // written no more, deleted once no write of its is held
        size_t blockedSlot = kNotListed;  // place among the viewers whose socket is full
        size_t hungUpSlot = kNotListed;   // place among the viewers that closed their sending side
        int64_t hungUpMs = 0;
        int64_t lastFedMs = 0;            // when the sender last took queued tags of this viewer
        bool inFlight = false;            // a write handed to the ring has not come back yet
    } sending_;
};

class FanOut {
public:
    explicit FanOut(const Options& options = Options());
    ~FanOut();
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    // Called on a sender thread, with no lock held, after a viewer was dropped; the new count.
    void OnDropped(std::function<void(size_t)> callback) { onDropped_ = std::move(callback); }

    // Starts the sender threads; false when none could be started. Those that could not start for
    // want of descriptors or threads are tried again as viewers are added.
    bool Start();
    // Ends the sender threads. Viewers stay (unsent bytes stay unsent) until Clear.
    void Stop();
    // Deletes every viewer; the threads must have been stopped.
    void Clear();
    bool Running() const { return running_; }

    // Takes ownership; what was queued before goes out first. The socket is made non-blocking.
    // 0, or the error number why the viewer could not be taken (and it is deleted): ESHUTDOWN when
    // the fan-out is not running.
    int Add(std::unique_ptr<Viewer> viewer);
    size_t Count() const { return count_.load(std::memory_order_relaxed); }

    // Calls fn(viewer) for every viewer that is not being dropped, under the lock of its sender thread.
    // fn queues and must not block.
    template <typename Fn>
    void ForEach(Fn fn);

    const Options& Settings() const { return options_; }
    // Whether every sender thread hands its writes to the kernel in batches.
    bool WritesInBatches() const;
    // The sender threads running.
    int Threads() const { return static_cast<int>(started_.load(std::memory_order_acquire)); }
    // The longest pass of writes any sender thread has made so far, in microseconds.
    uint64_t LongestPassUs() const { return longestPassUs_.load(std::memory_order_relaxed); }

private:
    friend class Shard;
    // Calls visit(context, viewer) for every viewer that is not being dropped, each sender thread's
    // under its lock, and wakes the threads whose viewers were fed.
    void VisitEach(void (*visit)(void* context, Viewer& viewer), void* context);
    // Starts the sender threads not running yet, unless that was tried within kRetryMs.
    void Grow();

    // How soon a sender thread, or its ring, that could not start for want of descriptors is tried
    // again.
    static constexpr int64_t kRetryMs = 1000;

    Options options_;
    // One place for each sender thread; the first started_ are running. Those past started_ are
    // written only by Grow, under growing_, before started_ counts them.
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<size_t> started_{0};
    std::mutex growing_;
    int64_t nextGrowMs_ = 0;  // under growing_
    bool stopped_ = false;
    std::atomic<size_t> count_{0};
    std::atomic<size_t> nextShard_{0};
    std::atomic<uint64_t> longestPassUs_{0};
    std::function<void(size_t)> onDropped_;
    bool running_ = false;
};

template <typename Fn>
void FanOut::ForEach(Fn fn)
{
    VisitEach([](void* context, Viewer& viewer) { (*static_cast<Fn*>(context))(viewer); }, &fn);
}

}  // namespace fan
