#include "fanshard.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <limits.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace fan {

namespace {

constexpr int kMaxEvents = 256;

}  // namespace

Shard::~Shard()
{
    if (epoll_ >= 0)
        ::close(epoll_);
    if (wake_ >= 0)
        ::close(wake_);
}

bool Shard::Start()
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
    if (owner_.options_.batchedWrites)
        ring_ = owner_.options_.openRing ? owner_.options_.openRing(kBatchWrites) : OpenSendRing(kBatchWrites);
    if (ring_) {
        // Untouched until a batch needs them: the pages cost nothing until then.
        batchMessages_.reset(new (std::nothrow) msghdr[kBatchWrites]);
        batchPieces_.reset(new (std::nothrow) iovec[kBatchPieces]);
        // A write the kernel does not finish at once shows up as the ring's descriptor readable.
        epoll_event finished{};
        finished.events = EPOLLIN;
        finished.data.ptr = ring_.get();
        batching_.store(batchMessages_ && batchPieces_ &&
                            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, ring_->Fd(), &finished) == 0,
                        std::memory_order_relaxed);
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    return true;
}

void Shard::Stop()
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

void Shard::Wake()
{
    uint64_t one = 1;
    if (wake_ >= 0)
        (void)!::write(wake_, &one, sizeof one);
}

bool Shard::Add(Viewer* viewer, bool& wake)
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

void Shard::MarkDirty(Viewer* viewer)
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

bool Shard::TakeWake()
{
    bool due = wakeDue_;
    wakeDue_ = false;
    return due;
}

size_t Shard::Clear()
{
    std::vector<Viewer*> viewers;
    {
        std::lock_guard<std::mutex> hold(lock_);
        viewers = viewers_.TakeAll();
        dirty_.clear();
        wakeDue_ = false;
    }
    // The kernel may still read a write's bytes until it has come back.
    for (int64_t waited = 0; inFlight_ > 0 && waited < kMostInFlightWaitMs; waited += kCheckMs) {
        ring_->Await(static_cast<int>(kCheckMs));
        Reap();
    }
    blocked_.TakeAll();
    hungUp_.TakeAll();
    ready_.clear();
    graves_.clear();
    for (Viewer* viewer : viewers) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, viewer->socket_, nullptr);
        if (!viewer->inFlight_)  // otherwise left as it is, rather than freed under the kernel
            delete viewer;
    }
    ring_.reset();
    return viewers.size();
}

void Shard::Run()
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
            if (ring_ && events[i].data.ptr == ring_.get()) {
                Reap();
                continue;
            }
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

void Shard::TakeQueued(int64_t now)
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

void Shard::MarkReady(Viewer* viewer)
{
    if (!viewer->ready_) {
        viewer->ready_ = true;
        ready_.push_back(viewer);
    }
}

void Shard::WriteReady(int64_t now)
{
    const int64_t startUs = MonotonicUs();
    const size_t listed = ready_.size();
    size_t done = 0;
    size_t sinceClockLook = 0;
    while (done < listed) {
        if (fed_.load(std::memory_order_relaxed))
            TakeQueued(now);  // may list more viewers, after those of this pass
        size_t from = done;
        if (batching_.load(std::memory_order_relaxed)) {
            done = WriteBatch(done, listed);
        } else {
            Viewer* viewer = ready_[done++];
            viewer->ready_ = false;
            if (!viewer->killed_ && viewer->writable_)
                Write(viewer);
        }
        sinceClockLook += done - from;
        if (sinceClockLook >= kViewersBetweenClockLooks) {
            sinceClockLook = 0;
            if (MonotonicUs() - startUs >= kMostPassUs)
                break;
        }
    }
    NotePass(MonotonicUs() - startUs);
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(done));
    GiveBack();
}

void Shard::NotePass(int64_t tookUs)
{
    uint64_t took = static_cast<uint64_t>(std::max<int64_t>(tookUs, 0));
    uint64_t longest = owner_.longestPassUs_.load(std::memory_order_relaxed);
    while (took > longest &&
           !owner_.longestPassUs_.compare_exchange_weak(longest, took, std::memory_order_relaxed)) {
    }
}

void Shard::HungUp(Viewer* viewer, int64_t now)
{
    if (!hungUp_.Has(viewer)) {
        viewer->hungUpMs_ = now;
        hungUp_.Insert(viewer);
    }
}

void Shard::Check(int64_t now)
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

void Shard::MarkBlocked(Viewer* viewer)
{
    viewer->writable_ = false;
    blocked_.Insert(viewer);
}

void Shard::Write(Viewer* viewer)
{
    if (viewer->inFlight_)
        return;  // its batched write comes back first
    while (!viewer->sending_.Empty()) {
        iovec pieces[kMostPieces];
        int count = 0;
        size_t asked = Gather(viewer, pieces, kMostPieces, count);
        if (count == 0)
            return;
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = ::sendmsg(viewer->socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        Wrote(viewer, sent < 0 ? -errno : sent, asked);
        if (viewer->killed_ || !viewer->writable_)
            return;
    }
}

size_t Shard::Gather(Viewer* viewer, iovec* pieces, int most, int& count)
{
    BlockQueue& queue = viewer->sending_;
    count = 0;
    size_t asked = 0;
    while (count == 0 && !queue.Empty()) {
        size_t skip = viewer->sentOffset_;
        for (size_t i = 0; i < queue.Size() && count + 2 <= most; ++i) {
            QueueEntry& entry = queue.At(i);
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
        if (count == 0)
            Advance(viewer, 0);  // only entries that hold nothing were in reach
    }
    return asked;
}

size_t Shard::WriteBatch(size_t from, size_t listed)
{
    unsigned writes = 0;
    size_t piecesUsed = 0;
    size_t next = from;
    for (; next < listed && writes < kBatchWrites; ++next) {
        Viewer* viewer = ready_[next];
        if (!viewer->killed_ && viewer->writable_ && !viewer->inFlight_ && !viewer->sending_.Empty()) {
            int room = static_cast<int>(std::min<size_t>(kMostPieces, kBatchPieces - piecesUsed));
            if (room < 2)
                break;  // the next batch takes it
            iovec* pieces = &batchPieces_[piecesUsed];
            int count = 0;
            size_t asked = Gather(viewer, pieces, room, count);
            if (count > 0) {
                msghdr& message = batchMessages_[writes];
                message = msghdr{};
                message.msg_iov = pieces;
                message.msg_iovlen = static_cast<size_t>(count);
                if (!ring_->Queue(viewer->socket_, &message, viewer))
                    break;  // the ring holds a whole batch, so this is the next batch's
                viewer->inFlight_ = true;
                viewer->askedBytes_ = asked;
                ++inFlight_;
                ++writes;
                piecesUsed += static_cast<size_t>(count);
            }
        }
        viewer->ready_ = false;
    }
    if (writes > 0) {
        if (ring_->Submit() == writes)
            Reap();
        else
            DropRing(from, next);
    }
    return next;
}

void Shard::Reap()
{
    ring_->Reap([this](void* tag, int result) {
        auto* viewer = static_cast<Viewer*>(tag);
        viewer->inFlight_ = false;
        --inFlight_;
        if (viewer->killed_)
            return;
        if (result != -EINTR)  // interrupted: nothing went, and it is simply tried again
            Wrote(viewer, result, viewer->askedBytes_);
        if (!viewer->killed_ && viewer->writable_ && !viewer->sending_.Empty())
            MarkReady(viewer);  // the rest in the next pass: one write per viewer in a batch
    });
}

void Shard::Wrote(Viewer* viewer, ssize_t result, size_t asked)
{
    if (result < 0) {
        if (result == -EAGAIN || result == -EWOULDBLOCK)
            MarkBlocked(viewer);
        else
            Kill(viewer);
        return;
    }
    size_t sent = static_cast<size_t>(result);
    Advance(viewer, sent);
    if (sent < asked)
        MarkBlocked(viewer);  // the socket is full; its next EPOLLOUT edge resumes the viewer
}

void Shard::DropRing(size_t from, size_t to)
{
    batching_.store(false, std::memory_order_relaxed);
    Reap();
    for (size_t i = from; i < to; ++i) {
        if (ready_[i]->inFlight_)
            Kill(ready_[i]);
    }
}

void Shard::Advance(Viewer* viewer, size_t sent)
{
    BlockQueue& queue = viewer->sending_;
    size_t done = viewer->sentOffset_ + sent;
    while (!queue.Empty()) {
        QueueEntry& entry = queue.Front();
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

void Shard::GiveUp(Block* block)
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

void Shard::GiveBack()
{
    for (auto& [block, count] : givenUp_)
        block->Release(count);
    givenUp_.clear();
}

void Shard::Kill(Viewer* viewer)
{
    if (viewer->killed_)
        return;
    viewer->killed_ = true;
    blocked_.Erase(viewer);
    hungUp_.Erase(viewer);
    graves_.push_back(viewer);
}

void Shard::Bury()
{
    if (graves_.empty())
        return;
    // One whose write the kernel still holds waits in its grave until the write comes back.
    auto held = std::stable_partition(graves_.begin(), graves_.end(), [](Viewer* viewer) { return !viewer->inFlight_; });
    std::vector<Viewer*> waiting(held, graves_.end());
    graves_.erase(held, graves_.end());
    if (graves_.empty()) {
        graves_.swap(waiting);
        return;
    }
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
    graves_.swap(waiting);
    if (owner_.onDropped_)
        owner_.onDropped_(count);
}

}  // namespace fan
