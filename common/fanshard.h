// One sender thread of the fan-out, with its epoll set and its viewers: the home of every write to a
// viewer's socket and of the limits that drop a viewer. Only the fan-out itself uses it.
#pragma once

#include "fanout.h"
#include "sendring.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/uio.h>

namespace fan {

// Viewers in a list that each one can leave at once: a viewer keeps its place in the list, and the
// last one takes the place of one that leaves.
class Roster {
public:
    // slot names where a viewer keeps its place in this list.
    using Slot = size_t& (*)(Viewer* viewer);
    explicit Roster(Slot slot) : slot_(slot) {}

    bool Has(Viewer* viewer) const { return slot_(viewer) != Viewer::kNotListed; }
    void Insert(Viewer* viewer)
    {
        if (Has(viewer))
            return;
        slot_(viewer) = items_.size();
        items_.push_back(viewer);
    }
    void Erase(Viewer* viewer)
    {
        if (!Has(viewer))
            return;
        size_t at = slot_(viewer);
        Viewer* last = items_.back();
        items_[at] = last;
        slot_(last) = at;
        items_.pop_back();
        slot_(viewer) = Viewer::kNotListed;
    }
    // Takes every viewer out of the list.
    std::vector<Viewer*> TakeAll()
    {
        for (Viewer* viewer : items_)
            slot_(viewer) = Viewer::kNotListed;
        std::vector<Viewer*> all;
        all.swap(items_);
        return all;
    }
    const std::vector<Viewer*>& Items() const { return items_; }
    Viewer* operator[](size_t i) const { return items_[i]; }
    size_t Size() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }

private:
    Slot slot_;
    std::vector<Viewer*> items_;
};

class Shard {
public:
    explicit Shard(FanOut& owner) : owner_(owner) {}
    FanOut& Owner() { return owner_; }
    ~Shard();

    // Opens the thread's descriptors and starts it; false when it could not.
    bool Start();

    void Stop();
    void Wake();

    // Called by FanOut::Add with the viewer's queue already filled; wake tells whether the thread
    // must be woken for it. 0, or the error number why it could not be listed.
    int Add(Viewer* viewer, bool& wake);
    // How many viewers are listed.
    size_t Size();
    // Calls visit(context, viewer) for every listed viewer that is not being dropped, under the lock;
    // whether the thread must be woken for what they were fed.
    bool Visit(void (*visit)(void* context, Viewer& viewer), void* context);

    // Called from a visit (or Add), under the lock. The first viewer fed since the thread last took
    // the queued tags makes it due for a wake; the others ride along with that one.
    void MarkDirty(Viewer* viewer);

    // Deletes every viewer; the thread has ended. Safe to call again.
    size_t Clear();

    // Whether this thread's writes go to the kernel in batches.
    bool Batching() const { return batching_.load(std::memory_order_relaxed); }

private:
    // Passes the stop makes at most: the viewers still listed after them are not waited for.
    static constexpr int kLastPasses = 64;
    // How often viewers whose socket is full, or whose peer has closed its side, are looked at.
    static constexpr int64_t kCheckMs = 100;
    // The longest a pass of writes goes on before the thread looks at its events and limits again, and
    // how many viewers it serves between two looks at the clock.
    static constexpr int64_t kMostPassUs = 10000;
    static constexpr size_t kViewersBetweenClockLooks = 32;
    // One sendmsg takes at most this many pieces (a tag with its own header is two).
    static constexpr int kMostPieces = IOV_MAX < 1024 ? IOV_MAX : 1024;
    // How long Clear waits for batched writes the kernel still holds; a viewer whose write has not
    // come back by then is left unfreed (with its write) rather than freed under the kernel.
    static constexpr int64_t kMostInFlightWaitMs = 1000;
    // Writes handed to the kernel together. As many at most are held by the kernel at once, so that
    // its completion queue (twice as long) never fills; past that, viewers are written one call at a
    // time.
    static constexpr unsigned kBatchWrites = 256;
    // The pieces of one batched write: up to half of them a viewer's own tag headers.
    static constexpr int kRingPieces = 64;

    // A viewer's own tag header, copied beside the piece that sends it.
    using HeaderCopy = uint8_t[flv::kTagHeaderBytes];

    // The storage of one gathered write: its message, its pieces and copies of the viewer's own tag
    // headers (headers[i] for pieces[i]), which stay as they are however the viewer's queue grows
    // and moves while the kernel holds the write.
    template <int Pieces>
    struct WriteSpace {
        size_t asked = 0;
        msghdr message{};
        iovec pieces[Pieces];
        HeaderCopy headers[Pieces];
    };
    // One batched write, kept until the ring gives it back.
    struct RingWrite : WriteSpace<kRingPieces> {
        Viewer* viewer = nullptr;  // null while spare
    };

    void Run();

    // Moves every fed viewer's newly queued tags to the end of its sending queue.
    void TakeQueued(int64_t now);
    void MarkReady(Viewer* viewer);

    // One gathered write for each viewer that has something to send and a socket that takes it.
    // Tags queued while the pass goes on are taken in at once, so that the viewers still to come in
    // it get them in the same write: an encoder's tags that arrive a little apart, and whatever
    // arrives while the thread is busy, go out together without waiting for anything.
    //
    // A pass serves only the viewers listed when it began, and stops early once it has taken
    // kMostPassUs: a viewer fed again after its turn, and whoever the pass did not reach, wait for the
    // next pass, so that the thread gets back to its events and time limits however fast tags come
    // and however many viewers it has.
    void WriteReady(int64_t now);
    void NotePass(int64_t tookUs);

    void HungUp(Viewer* viewer, int64_t now);

    // The limits that run out with time.
    void Check(int64_t now);
    void MarkBlocked(Viewer* viewer);

    // Writes as much of the viewer's sending queue as the socket takes, a gathered call at a time.
    void Write(Viewer* viewer);

    // Gathers the viewer's unsent bytes, from where its last write stopped, into at most Pieces
    // pieces of space (two an entry: the viewer's own header, then the rest of the block), with its
    // message; false when nothing is left to send. Entries that hold nothing are let go first.
    template <int Pieces>
    bool Gather(Viewer* viewer, WriteSpace<Pieces>& space);

    // With the ring: one write for each of the viewers from ready_[from] on that fit in a batch,
    // handed to the kernel at once; where the next batch starts. When the ring refuses the batch,
    // the writes it did not take (which never go out) and all later ones go one call at a time.
    size_t WriteBatch(size_t from, size_t listed);
    // Gathers the viewer's next write and queues it on the ring for the batch; false when the ring
    // cannot take it now.
    bool QueueRingWrite(Viewer* viewer);
    // The ring holds the write for the viewer until Release.
    void Hold(RingWrite* write, Viewer* viewer);
    // The ring gave the write back: it is spare again; whose it was.
    Viewer* Release(RingWrite* write);
    // Takes the results of the ring's finished writes.
    void Reap();
    // One write the ring gave back, with its result (bytes sent, or minus the error number).
    void Reaped(RingWrite* write, int result);
    RingWrite* TakeSpareWrite();
    // Opens the ring when the system has one; one that could not open for want of descriptors is
    // tried again a while later (FanOut::kRetryMs).
    void OpenRing(int64_t now);
    // What one write of the viewer's did, as the socket told it at once: bytes sent, or minus the
    // error number.
    void FinishWrite(Viewer* viewer, ssize_t result, size_t asked);

    // Releases the entries that went out whole; sent bytes count from the current offset.
    void Advance(Viewer* viewer, size_t sent);

    // A reference that went out, released with the others of the same block after the pass: every
    // sender thread writes the same blocks at the same moment, and one count change per viewer would
    // keep the block's count moving between the cores.
    void DeferRelease(Block* block);
    void ReleaseDeferred();

    // Nothing more is written to the viewer, and it is deleted by DeleteDropped once the ring holds
    // no write of its.
    void Drop(Viewer* viewer);
    // Takes the dropped viewers out of the lists and deletes them, outside the lock.
    void DeleteDropped();
    // Under the lock.
    bool TakeWake();

    FanOut& owner_;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> batching_{false};  // new writes go through the ring
    // Taken by producers to queue, and by the thread to take what they queued.
    std::mutex lock_;
    // Guarded by lock_.
    Roster viewers_{[](Viewer* viewer) -> size_t& { return viewer->queued_.listSlot; }};
    std::vector<Viewer*> dirty_;  // fed since the thread last took their tags
    bool wakeDue_ = false;
    // Set with wakeDue_, read without the lock: tags were queued since the thread last took them.
    std::atomic<bool> fed_{false};
    // The thread's alone.
    std::vector<Viewer*> work_;
    std::vector<Viewer*> ready_;
    Roster blocked_{[](Viewer* viewer) -> size_t& { return viewer->sending_.blockedSlot; }};
    Roster hungUp_{[](Viewer* viewer) -> size_t& { return viewer->sending_.hungUpSlot; }};
    std::vector<Viewer*> dropped_;
    static constexpr size_t kMostDeferred = 16;
    std::vector<std::pair<Block*, int32_t>> deferred_;
    std::unique_ptr<SendRing> ring_;
    bool ringRetry_ = false;                       // the ring could not open for want of descriptors
    int64_t nextRingMs_ = 0;                       // and is tried again from then on
    size_t inFlight_ = 0;                          // ring writes not yet given back
    std::vector<std::unique_ptr<RingWrite>> ringWrites_;  // every one made
    std::vector<RingWrite*> spareWrites_;
    std::vector<RingWrite*> batch_;                // the batch being handed over
    WriteSpace<kMostPieces> plain_;                // a write of one call's own
};

}  // namespace fan
