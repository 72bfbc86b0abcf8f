#include "fanout.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace fan {

namespace {

// One sendmsg takes at most this many pieces (a tag with its own header is two).
constexpr int kMaxPieces = IOV_MAX < 1024 ? IOV_MAX : 1024;
constexpr int kMaxEvents = 256;

}  // namespace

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

bool BlockQueue::Push(const QueuedBlock& entry)
{
    if (count_ == capacity_) {
        size_t grown = capacity_ ? capacity_ * 2 : 16;
        auto* items = static_cast<QueuedBlock*>(std::malloc(grown * sizeof(QueuedBlock)));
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

// Viewers in a list that each one can leave at once: a viewer keeps its place in the list, and the
// last one takes the place of one that leaves.
class Roster {
public:
    explicit Roster(size_t Viewer::*slot) : slot_(slot) {}

    bool Has(const Viewer* viewer) const { return viewer->*slot_ != Viewer::kNotListed; }
    void Insert(Viewer* viewer)
    {
        if (Has(viewer))
            return;
        viewer->*slot_ = items_.size();
        items_.push_back(viewer);
    }
    void Erase(Viewer* viewer)
    {
        if (!Has(viewer))
            return;
        size_t at = viewer->*slot_;
        Viewer* last = items_.back();
        items_[at] = last;
        last->*slot_ = at;
        items_.pop_back();
        viewer->*slot_ = Viewer::kNotListed;
    }
    // Takes every viewer out of the list.
    std::vector<Viewer*> TakeAll()
    {
        for (Viewer* viewer : items_)
            viewer->*slot_ = Viewer::kNotListed;
        std::vector<Viewer*> all;
        all.swap(items_);
        return all;
    }
    const std::vector<Viewer*>& Items() const { return items_; }
    Viewer* operator[](size_t i) const { return items_[i]; }
    size_t Size() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }

private:
    size_t Viewer::*slot_;
    std::vector<Viewer*> items_;
};

// ---- Shard: one sender thread, its epoll set and its viewers ----

class Shard {
public:
    explicit Shard(FanOut& owner) : owner_(owner) {}
    FanOut& Owner() { return owner_; }
    ~Shard()
    {
        if (epoll_ >= 0)
            ::close(epoll_);
        if (wake_ >= 0)
            ::close(wake_);
    }

    bool Start()
    {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0)
            return false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0)
            return false;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    void Stop()
    {
        stop_.store(true);
        Wake();
        if (thread_.joinable()) {
            thread_.join();
            // One last pass without waiting: what the sockets take now is not lost to the stop.
            int64_t now = MonotonicMs();
            TakeQueued(now);
            for (int pass = 0; pass < kLastPasses && !ready_.empty(); ++pass)
                WriteReady(now);
        }
    }

    void Wake()
    {
        uint64_t one = 1;
        if (wake_ >= 0)
            (void)!::write(wake_, &one, sizeof one);
    }

    // Called by FanOut::Add with the viewer's queue already filled; wake tells whether the thread
    // must be woken for it.
    bool Add(Viewer* viewer, bool& wake)
    {
        std::lock_guard<std::mutex> hold(lock_);
        epoll_event event{};
        // Edge-triggered: an event only when the socket becomes writable again, or the peer closes
        // its side or the connection breaks.
        event.events = EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.ptr = viewer;
        wake = false;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, viewer->socket_, &event) != 0)
            return false;
        viewer->shard_ = this;
        viewers_.Insert(viewer);
        if (!viewer->pending_.Empty())
            MarkDirty(viewer);
        wake = TakeWake();
        return true;
    }

    // Under lock_. The first viewer fed since the thread last took the queued tags makes it due for
    // a wake; the others ride along with that one.
    void MarkDirty(Viewer* viewer)
    {
        if (!viewer->dirty_) {
            if (dirty_.empty()) {
                wakeDue_ = true;
                fed_.store(true, std::memory_order_relaxed);
            }
            viewer->dirty_ = true;
            dirty_.push_back(viewer);
        }
    }

    // Under lock_.
    bool TakeWake()
    {
        bool due = wakeDue_;
        wakeDue_ = false;
        return due;
    }

    // Deletes every viewer; the thread has ended.
    size_t Clear()
    {
        std::vector<Viewer*> viewers;
        {
            std::lock_guard<std::mutex> hold(lock_);
            viewers = viewers_.TakeAll();
            dirty_.clear();
            wakeDue_ = false;
        }
        blocked_.TakeAll();
        hungUp_.TakeAll();
        ready_.clear();
        graves_.clear();
        for (Viewer* viewer : viewers) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, viewer->socket_, nullptr);
            delete viewer;
        }
        return viewers.size();
    }

    std::mutex lock_;
    Roster viewers_{&Viewer::viewerSlot_};

private:
    // Passes the stop makes at most: the viewers still listed after them are not waited for.
    static constexpr int kLastPasses = 64;
    // How often viewers whose socket is full, or whose peer has closed its side, are looked at.
    static constexpr int64_t kCheckMs = 100;
    // The longest a pass of writes goes on before the thread looks at its events and limits again, and
    // how many viewers it serves between two looks at the clock.
    static constexpr int64_t kMostPassUs = 10000;
    static constexpr size_t kViewersBetweenClockLooks = 32;

    void Run()
    {
        epoll_event events[kMaxEvents];
        int64_t nextCheck = MonotonicMs() + kCheckMs;
        while (!stop_.load()) {
            // Nothing but new tags and socket events wakes the thread, unless some viewer has a limit
            // running out.
            int timeout = -1;
            if (!ready_.empty())
                timeout = 0;  // a pass left viewers for the next one
            else if (!blocked_.Empty() || !hungUp_.Empty())
                timeout = static_cast<int>(std::clamp<int64_t>(nextCheck - MonotonicMs(), 0, kCheckMs));
            int n = ::epoll_wait(epoll_, events, kMaxEvents, timeout);
            if (n < 0 && errno != EINTR)
                break;
            int64_t now = MonotonicMs();
            for (int i = 0; i < n; ++i) {
                auto* viewer = static_cast<Viewer*>(events[i].data.ptr);
                if (!viewer) {
                    uint64_t count;
                    (void)!::read(wake_, &count, sizeof count);
                    continue;
                }
                if (viewer->killed_)
                    continue;
                uint32_t what = events[i].events;
                if (what & (EPOLLERR | EPOLLHUP)) {
                    // A reset, or both directions closed: let it go now, not at the next tag.
                    Kill(viewer);
                    continue;
                }
                if (what & EPOLLRDHUP)
                    HungUp(viewer, now);
                if (what & EPOLLOUT) {
                    // What waited for room goes out now, not behind every viewer fed meanwhile: a
                    // viewer that catches up after a pause does so at the pace of these wake-ups.
                    viewer->writable_ = true;
                    blocked_.Erase(viewer);
                    Write(viewer);
                    if (!viewer->killed_ && viewer->writable_ && !viewer->sending_.Empty())
                        MarkReady(viewer);
                }
            }
            TakeQueued(now);
            WriteReady(now);
            if (now >= nextCheck) {
                nextCheck = now + kCheckMs;
                Check(now);
            }
            Bury();
        }
    }

    // Moves every fed viewer's newly queued tags to the end of its sending queue.
    void TakeQueued(int64_t now)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            fed_.store(false, std::memory_order_relaxed);
            work_.swap(dirty_);
            for (Viewer* viewer : work_) {
                viewer->dirty_ = false;
                if (!viewer->dropping_ && !viewer->sending_.Append(viewer->pending_))
                    viewer->dropping_ = true;
                if (viewer->dropping_)
                    Kill(viewer);
                else
                    viewer->lastFedMs_ = now;
            }
        }
        for (Viewer* viewer : work_) {
            if (!viewer->killed_)
                MarkReady(viewer);
        }
        work_.clear();
    }

    void MarkReady(Viewer* viewer)
    {
        if (!viewer->ready_) {
            viewer->ready_ = true;
            ready_.push_back(viewer);
        }
    }

    // One gathered write for each viewer that has something to send and a socket that takes it.
    // Tags queued while the pass goes on are taken in at once, so that the viewers still to come in
    // it get them in the same write: an encoder's tags that arrive a little apart, and whatever
    // arrives while the thread is busy, go out together without waiting for anything.
    //
    // A pass serves only the viewers listed when it began, and stops early once it has taken
    // kMostPassMs: a viewer fed again after its turn, and whoever the pass did not reach, wait for the
    // next pass, so that the thread gets back to its events and time limits however fast tags come
    // and however many viewers it has.
    void WriteReady(int64_t now)
    {
        const int64_t startUs = MonotonicUs();
        const size_t listed = ready_.size();
        size_t done = 0;
        while (done < listed) {
            if (fed_.load(std::memory_order_relaxed))
                TakeQueued(now);  // may list more viewers, after those of this pass
            Viewer* viewer = ready_[done++];
            viewer->ready_ = false;
            if (!viewer->killed_ && viewer->writable_)
                Write(viewer);
            if (done % kViewersBetweenClockLooks == 0 && MonotonicUs() - startUs >= kMostPassUs)
                break;
        }
        NotePass(MonotonicUs() - startUs);
        ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(done));
        GiveBack();
    }

    void NotePass(int64_t tookUs)
    {
        uint64_t took = static_cast<uint64_t>(std::max<int64_t>(tookUs, 0));
        uint64_t longest = owner_.longestPassUs_.load(std::memory_order_relaxed);
        while (took > longest &&
               !owner_.longestPassUs_.compare_exchange_weak(longest, took, std::memory_order_relaxed)) {
        }
    }

    void HungUp(Viewer* viewer, int64_t now)
    {
        if (!hungUp_.Has(viewer)) {
            viewer->hungUpMs_ = now;
            hungUp_.Insert(viewer);
        }
    }

    // The limits that run out with time.
    void Check(int64_t now)
    {
        const Options& options = owner_.options_;
        // A viewer that cannot take more is dropped once its oldest unsent byte is too old.
        for (size_t i = 0; i < blocked_.Size();) {
            Viewer* viewer = blocked_[i];
            if (!viewer->sending_.Empty() &&
                now - viewer->sending_.Front().queuedMs > static_cast<int64_t>(options.backlogMs))
                Kill(viewer);  // takes it out of the list
            else
                ++i;
        }
        for (size_t i = 0; i < hungUp_.Size();) {
            Viewer* viewer = hungUp_[i];
            if (viewer->sending_.Empty() &&
                now - std::max(viewer->hungUpMs_, viewer->lastFedMs_) >= static_cast<int64_t>(options.hungUpIdleMs))
                Kill(viewer);
            else
                ++i;
        }
    }

    void MarkBlocked(Viewer* viewer)
    {
        viewer->writable_ = false;
        blocked_.Insert(viewer);
    }

    // Writes as much of the viewer's sending queue as the socket takes, a gathered call at a time.
    void Write(Viewer* viewer)
    {
        BlockQueue& queue = viewer->sending_;
        while (!queue.Empty()) {
            iovec pieces[kMaxPieces];
            int count = 0;
            size_t asked = 0;
            size_t skip = viewer->sentOffset_;
            for (size_t i = 0; i < queue.Size() && count + 2 <= kMaxPieces; ++i) {
                QueuedBlock& entry = queue.At(i);
                const uint8_t* parts[2];
                size_t sizes[2];
                int partCount = 0;
                if (entry.ownHeader) {
                    parts[partCount] = entry.header;
                    sizes[partCount++] = flv::kTagHeaderBytes;
                    parts[partCount] = entry.block->Data() + flv::kTagHeaderBytes;
                    sizes[partCount++] = entry.block->Size() - flv::kTagHeaderBytes;
                } else {
                    parts[partCount] = entry.block->Data();
                    sizes[partCount++] = entry.block->Size();
                }
                for (int p = 0; p < partCount; ++p) {
                    size_t size = sizes[p];
                    const uint8_t* from = parts[p];
                    if (skip >= size) {
                        skip -= size;
                        continue;
                    }
                    from += skip;
                    size -= skip;
                    skip = 0;
                    if (size == 0)
                        continue;
                    pieces[count].iov_base = const_cast<uint8_t*>(from);
                    pieces[count].iov_len = size;
                    ++count;
                    asked += size;
                }
            }
            if (count == 0) {
                // Only empty entries are left.
                Advance(viewer, 0);
                if (!queue.Empty())
                    continue;
                break;
            }
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = static_cast<size_t>(count);
            ssize_t sent = ::sendmsg(viewer->socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    MarkBlocked(viewer);
                    return;
                }
                Kill(viewer);
                return;
            }
            Advance(viewer, static_cast<size_t>(sent));
            if (static_cast<size_t>(sent) < asked) {
                // The socket is full; its next EPOLLOUT edge resumes the viewer.
                MarkBlocked(viewer);
                return;
            }
        }
    }

    // Releases the entries that went out whole; sent bytes count from the current offset.
    void Advance(Viewer* viewer, size_t sent)
    {
        BlockQueue& queue = viewer->sending_;
        size_t done = viewer->sentOffset_ + sent;
        while (!queue.Empty()) {
            QueuedBlock& entry = queue.Front();
            size_t size = entry.Bytes();
            if (done < size)
                break;
            done -= size;
            viewer->backlogBytes_.fetch_sub(static_cast<int64_t>(entry.Cost()), std::memory_order_relaxed);
            GiveUp(entry.block);
            queue.Pop();
        }
        viewer->sentOffset_ = queue.Empty() ? 0 : done;
        queue.Shrink();
    }

    // A reference that went out, given back with the others of the same block after the pass: every
    // sender thread writes the same blocks at the same moment, and one count change per viewer would
    // keep the block's count moving between the cores.
    void GiveUp(Block* block)
    {
        for (auto& [given, count] : givenUp_) {
            if (given == block) {
                ++count;
                return;
            }
        }
        if (givenUp_.size() == kMostGivenUp)
            GiveBack();
        givenUp_.emplace_back(block, 1);
    }

    void GiveBack()
    {
        for (auto& [block, count] : givenUp_)
            block->Release(count);
        givenUp_.clear();
    }

    void Kill(Viewer* viewer)
    {
        if (viewer->killed_)
            return;
        viewer->killed_ = true;
        blocked_.Erase(viewer);
        hungUp_.Erase(viewer);
        graves_.push_back(viewer);
    }

    // Takes the killed viewers out of the lists and deletes them, outside the lock.
    void Bury()
    {
        if (graves_.empty())
            return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (Viewer* viewer : graves_) {
                viewer->dropping_ = true;
                viewers_.Erase(viewer);
                if (viewer->dirty_) {
                    dirty_.erase(std::find(dirty_.begin(), dirty_.end(), viewer));
                    viewer->dirty_ = false;
                }
            }
        }
        size_t count = 0;
        for (Viewer* viewer : graves_) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, viewer->socket_, nullptr);
            delete viewer;
            count = owner_.count_.fetch_sub(1) - 1;
        }
        graves_.clear();
        if (owner_.onDropped_)
            owner_.onDropped_(count);
    }

    FanOut& owner_;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guarded by lock_.
    std::vector<Viewer*> dirty_;  // fed since the thread last took their tags
    bool wakeDue_ = false;
    // Set with wakeDue_, read without the lock: tags were queued since the thread last took them.
    std::atomic<bool> fed_{false};
    // The thread's alone.
    std::vector<Viewer*> work_;
    std::vector<Viewer*> ready_;
    Roster blocked_{&Viewer::blockedSlot_};
    Roster hungUp_{&Viewer::hungUpSlot_};
    std::vector<Viewer*> graves_;
    static constexpr size_t kMostGivenUp = 16;
    std::vector<std::pair<Block*, int32_t>> givenUp_;
};

// Whatever the bound, one whole tag of the largest size FLV allows fits beyond it: such a tag must
// reach a viewer that reads, also right behind others.
static size_t BacklogLimit(const Options& options)
{
    constexpr size_t kLargestTag =
        flv::kTagHeaderBytes + flv::kMaxDataSize + flv::kPreviousTagSizeBytes + sizeof(QueuedBlock);
    return options.backlogBytes > SIZE_MAX - kLargestTag ? SIZE_MAX : options.backlogBytes + kLargestTag;
}

bool Viewer::Queue(const QueuedBlock& entry)
{
    if (dropping_)
        return false;
    entry.block->AddRef();
    int64_t cost = static_cast<int64_t>(entry.Cost());
    int64_t backlog = backlogBytes_.fetch_add(cost, std::memory_order_relaxed) + cost;
    size_t limit = shard_ ? BacklogLimit(shard_->Owner().Settings()) : SIZE_MAX;
    if (static_cast<size_t>(backlog) > limit || !pending_.Push(entry)) {
        backlogBytes_.fetch_sub(cost, std::memory_order_relaxed);
        entry.block->Release();
        // Too far behind, or out of memory: the viewer goes, as a failed send would drop it.
        dropping_ = true;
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
    QueuedBlock entry{block, MonotonicMs(), {}, false};
    return Queue(entry);
}

bool Viewer::QueueTag(Block* block, uint32_t ms)
{
    if (block->Size() < static_cast<size_t>(flv::kTagHeaderBytes))
        return QueueRaw(block);
    QueuedBlock entry{block, MonotonicMs(), {}, true};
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

const std::vector<Viewer*>& FanOut::ViewersOf(Shard& shard) { return shard.viewers_.Items(); }

std::mutex& FanOut::LockOf(Shard& shard) { return shard.lock_; }

bool FanOut::TakeWake(Shard& shard) { return shard.TakeWake(); }

void FanOut::Wake(Shard& shard) { shard.Wake(); }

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
    size_t sizeA, sizeB;
    {
        std::lock_guard<std::mutex> hold(a->lock_);
        sizeA = a->viewers_.Size();
    }
    {
        std::lock_guard<std::mutex> hold(b->lock_);
        sizeB = b->viewers_.Size();
    }
    Shard* shard = sizeB < sizeA ? b : a;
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
