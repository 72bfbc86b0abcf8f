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
        OpenRing(MonotonicMs());
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    return true;
}

void Shard::OpenRing(int64_t now)
{
    int error = 0;
    std::unique_ptr<SendRing> ring =
        owner_.options_.openRing ? owner_.options_.openRing(kBatchWrites) : OpenSendRing(kBatchWrites, error);
    ringRetry_ = !ring && (error == EMFILE || error == ENFILE);
    nextRingMs_ = now + FanOut::kRetryMs;
    if (!ring)
        return;
    // A write the kernel does not finish at once shows up as the ring's descriptor readable.
    epoll_event finished{};
    finished.events = EPOLLIN;
    finished.data.ptr = ring.get();
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, ring->Fd(), &finished) != 0) {
        ringRetry_ = errno == ENOMEM || errno == ENOSPC;
        return;
    }
    ring_ = std::move(ring);
    batching_.store(true, std::memory_order_relaxed);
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

int Shard::Add(Viewer* viewer, bool& wake)
{
    std::lock_guard<std::mutex> hold(lock_);
    epoll_event event{};
    // Edge-triggered: an event only when the socket becomes writable again, or the peer closes
    // its side or the connection breaks.
    event.events = EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = viewer;
    wake = false;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, viewer->socket_, &event) != 0)
        return errno;
    viewer->shard_ = this;
    viewers_.Insert(viewer);
    if (!viewer->queued_.pending.Empty())
        MarkDirty(viewer);
    wake = TakeWake();
    return 0;
}

void Shard::MarkDirty(Viewer* viewer)
{
    if (!viewer->queued_.dirty) {
        if (dirty_.empty()) {
            wakeDue_ = true;
            fed_.store(true, std::memory_order_relaxed);
        }
        viewer->queued_.dirty = true;
        dirty_.push_back(viewer);
    }
}

size_t Shard::Size()
{
    std::lock_guard<std::mutex> hold(lock_);
    return viewers_.Size();
}

bool Shard::Visit(void (*visit)(void* context, Viewer& viewer), void* context)
{
    std::lock_guard<std::mutex> hold(lock_);
    for (Viewer* viewer : viewers_.Items()) {
        if (!viewer->queued_.dropping)
            visit(context, *viewer);
    }
    return TakeWake();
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
    // The kernel may still read a write's bytes, and write to its socket, until it has come back.
    for (int64_t waited = 0; inFlight_ > 0 && waited < kMostInFlightWaitMs; waited += kCheckMs) {
        ring_->Await(static_cast<int>(kCheckMs));
        Reap();
    }
    ReleaseDeferred();
    blocked_.TakeAll();
    hungUp_.TakeAll();
    ready_.clear();
    dropped_.clear();
    for (Viewer* viewer : viewers) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, viewer->socket_, nullptr);
        if (!viewer->sending_.inFlight)  // otherwise left as it is, rather than freed under the kernel
            delete viewer;
    }
    batching_.store(false, std::memory_order_relaxed);
    if (inFlight_ > 0) {
        // Left with the ring that holds them: the kernel never reads freed memory.
        for (auto& write : ringWrites_) {
            if (write->viewer)
                (void)write.release();
        }
        (void)ring_.release();
        inFlight_ = 0;
    }
    ring_.reset();
    spareWrites_.clear();
    ringWrites_.clear();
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
        if (ringRetry_ && now >= nextRingMs_)
            OpenRing(now);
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
            if (viewer->sending_.dropping)
                continue;
            uint32_t what = events[i].events;
            if (what & (EPOLLERR | EPOLLHUP)) {
                // A reset, or both directions closed: let it go now, not at the next tag.
                Drop(viewer);
                continue;
            }
            if (what & EPOLLRDHUP)
                HungUp(viewer, now);
            if (what & EPOLLOUT) {
                // What waited for room goes out now, not behind every viewer fed meanwhile: a
                // viewer that catches up after a pause does so at the pace of these wake-ups.
                viewer->sending_.writable = true;
                blocked_.Erase(viewer);
                Write(viewer);
                if (!viewer->sending_.dropping && viewer->sending_.writable && !viewer->sending_.queue.Empty())
                    MarkReady(viewer);
            }
        }
        TakeQueued(now);
        WriteReady(now);
        if (now >= nextCheck) {
            nextCheck = now + kCheckMs;
            Check(now);
        }
        DeleteDropped();
    }
}

void Shard::TakeQueued(int64_t now)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        fed_.store(false, std::memory_order_relaxed);
        work_.swap(dirty_);
        for (Viewer* viewer : work_) {
            viewer->queued_.dirty = false;
            if (viewer->sending_.dropping)
                viewer->queued_.dropping = true;  // producers stop feeding it
            else if (!viewer->queued_.dropping && !viewer->sending_.queue.Append(viewer->queued_.pending))
                viewer->queued_.dropping = true;
            if (viewer->queued_.dropping)
                Drop(viewer);
            else
                viewer->sending_.lastFedMs = now;
        }
    }
    for (Viewer* viewer : work_) {
        if (!viewer->sending_.dropping)
            MarkReady(viewer);
    }
    work_.clear();
}

void Shard::MarkReady(Viewer* viewer)
{
    if (!viewer->sending_.ready) {
        viewer->sending_.ready = true;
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
            viewer->sending_.ready = false;
            if (!viewer->sending_.dropping && viewer->sending_.writable)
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
    ReleaseDeferred();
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
        viewer->sending_.hungUpMs = now;
        hungUp_.Insert(viewer);
    }
}

void Shard::Check(int64_t now)
{
    const Options& options = owner_.options_;
    // A viewer that cannot take more is dropped once its oldest unsent byte is too old.
    for (size_t i = 0; i < blocked_.Size();) {
        Viewer* viewer = blocked_[i];
        if (!viewer->sending_.queue.Empty() &&
            now - viewer->sending_.queue.Front().queuedMs > static_cast<int64_t>(options.backlogMs))
            Drop(viewer);  // takes it out of the list
        else
            ++i;
    }
    for (size_t i = 0; i < hungUp_.Size();) {
        Viewer* viewer = hungUp_[i];
        if (viewer->sending_.queue.Empty() &&
            now - std::max(viewer->sending_.hungUpMs, viewer->sending_.lastFedMs) >= static_cast<int64_t>(options.hungUpIdleMs))
            Drop(viewer);
        else
            ++i;
    }
}

void Shard::MarkBlocked(Viewer* viewer)
{
    viewer->sending_.writable = false;
    blocked_.Insert(viewer);
}

void Shard::Write(Viewer* viewer)
{
    if (viewer->sending_.inFlight)
        return;  // its batched write comes back first
    while (Gather(viewer, plain_)) {
        ssize_t sent = ::sendmsg(viewer->socket_, &plain_.message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        FinishWrite(viewer, sent < 0 ? -errno : sent, plain_.asked);
        if (viewer->sending_.dropping || !viewer->sending_.writable)
            return;
    }
}

template <int Pieces>
bool Shard::Gather(Viewer* viewer, WriteSpace<Pieces>& space)
{
    Advance(viewer, 0);  // lets go of the entries in front that hold nothing
    BlockQueue& queue = viewer->sending_.queue;
    size_t skip = viewer->sending_.sentOffset;  // of the front entry, gone already
    int count = 0;
    space.asked = 0;
    auto add = [&](const uint8_t* from, size_t size) {
        size_t gone = std::min(skip, size);
        skip -= gone;
        if (gone == size)
            return;
        space.pieces[count].iov_base = const_cast<uint8_t*>(from + gone);
        space.pieces[count].iov_len = size - gone;
        space.asked += size - gone;
        ++count;
    };
    for (size_t i = 0; i < queue.Size() && count + 2 <= Pieces; ++i) {
        const QueueEntry& entry = queue.At(i);
        size_t own = 0;
        if (entry.ownHeader) {
            own = flv::kTagHeaderBytes;
            std::memcpy(space.headers[count], entry.header, own);
            add(space.headers[count], own);
        }
        add(entry.block->Data() + own, entry.Bytes() - own);
    }
    space.message = msghdr{};
    space.message.msg_iov = space.pieces;
    space.message.msg_iovlen = static_cast<size_t>(count);
    return count > 0;
}

size_t Shard::WriteBatch(size_t from, size_t listed)
{
    batch_.clear();
    size_t next = from;
    for (; next < listed && batch_.size() < kBatchWrites; ++next) {
        Viewer* viewer = ready_[next];
        viewer->sending_.ready = false;
        const Viewer::Sending& sending = viewer->sending_;
        if (sending.dropping || !sending.writable || sending.inFlight || sending.queue.Empty())
            continue;
        if (!QueueRingWrite(viewer))
            Write(viewer);
    }
    if (batch_.empty())
        return next;
    size_t taken = ring_->Submit();
    if (taken < batch_.size()) {
        // Refused: what the ring did not take never goes out, so those viewers' streams are whole;
        // they, and every write from now on, go one call at a time.
        batching_.store(false, std::memory_order_relaxed);
        for (size_t i = taken; i < batch_.size(); ++i)
            Write(Release(batch_[i]));
    }
    batch_.clear();
    Reap();
    return next;
}

bool Shard::QueueRingWrite(Viewer* viewer)
{
    // The kernel holds at most as many as its completion queue is sure to take.
    RingWrite* write = inFlight_ < kBatchWrites ? TakeSpareWrite() : nullptr;
    if (!write)
        return false;
    if (!Gather(viewer, *write) || !ring_->Queue(viewer->socket_, &write->message, write)) {
        spareWrites_.push_back(write);
        return false;
    }
    Hold(write, viewer);
    batch_.push_back(write);
    return true;
}

void Shard::Hold(RingWrite* write, Viewer* viewer)
{
    write->viewer = viewer;
    viewer->sending_.inFlight = true;
    ++inFlight_;
}

Viewer* Shard::Release(RingWrite* write)
{
    Viewer* viewer = write->viewer;
    write->viewer = nullptr;
    spareWrites_.push_back(write);
    viewer->sending_.inFlight = false;
    --inFlight_;
    return viewer;
}

Shard::RingWrite* Shard::TakeSpareWrite()
{
    if (spareWrites_.empty()) {
        std::unique_ptr<RingWrite> write(new (std::nothrow) RingWrite);
        if (!write)
            return nullptr;
        spareWrites_.push_back(write.get());
        ringWrites_.push_back(std::move(write));
    }
    RingWrite* write = spareWrites_.back();
    spareWrites_.pop_back();
    return write;
}

void Shard::Reap()
{
    if (ring_)
        ring_->Reap([this](void* tag, int result) { Reaped(static_cast<RingWrite*>(tag), result); });
}

void Shard::Reaped(RingWrite* write, int result)
{
    size_t asked = write->asked;
    Viewer* viewer = Release(write);
    if (viewer->sending_.dropping)
        return;
    if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR) {
        Drop(viewer);
        return;
    }
    size_t sent = result > 0 ? static_cast<size_t>(result) : 0;
    Advance(viewer, sent);
    if (sent < asked) {
        // The result may be older than the socket: room may have come, and its one edge gone by,
        // while the write was held. A write of its own says what the socket takes now, and if
        // that is nothing, the kernel owes the viewer an edge.
        Write(viewer);
    } else if (!viewer->sending_.queue.Empty()) {
        MarkReady(viewer);  // the rest in the next pass: one write per viewer in a batch
    }
}

void Shard::FinishWrite(Viewer* viewer, ssize_t result, size_t asked)
{
    if (result < 0) {
        if (result == -EAGAIN || result == -EWOULDBLOCK)
            MarkBlocked(viewer);
        else
            Drop(viewer);
        return;
    }
    size_t sent = static_cast<size_t>(result);
    Advance(viewer, sent);
    if (sent < asked)
        MarkBlocked(viewer);  // the socket is full; its next EPOLLOUT edge resumes the viewer
}

void Shard::Advance(Viewer* viewer, size_t sent)
{
    BlockQueue& queue = viewer->sending_.queue;
    size_t done = viewer->sending_.sentOffset + sent;
    while (!queue.Empty()) {
        QueueEntry& entry = queue.Front();
        size_t size = entry.Bytes();
        if (done < size)
            break;
        done -= size;
        viewer->backlogBytes_.fetch_sub(static_cast<int64_t>(entry.Cost()), std::memory_order_relaxed);
        DeferRelease(entry.block);
        queue.Pop();
    }
    viewer->sending_.sentOffset = queue.Empty() ? 0 : done;
    queue.Shrink();
}

void Shard::DeferRelease(Block* block)
{
    for (auto& [deferred, count] : deferred_) {
        if (deferred == block) {
            ++count;
            return;
        }
    }
    if (deferred_.size() == kMostDeferred)
        ReleaseDeferred();
    deferred_.emplace_back(block, 1);
}

void Shard::ReleaseDeferred()
{
    for (auto& [block, count] : deferred_)
        block->Release(count);
    deferred_.clear();
}

void Shard::Drop(Viewer* viewer)
{
    if (viewer->sending_.dropping)
        return;
    viewer->sending_.dropping = true;
    blocked_.Erase(viewer);
    hungUp_.Erase(viewer);
    dropped_.push_back(viewer);
}

void Shard::DeleteDropped()
{
    if (dropped_.empty())
        return;
    // One whose write the ring still holds waits until the write comes back, and one still listed
    // for writes (a pass cut short left it for the next) until that pass has let it go.
    auto held = std::stable_partition(dropped_.begin(), dropped_.end(),
                                      [](Viewer* viewer) { return !viewer->sending_.inFlight && !viewer->sending_.ready; });
    std::vector<Viewer*> waiting(held, dropped_.end());
    dropped_.erase(held, dropped_.end());
    if (dropped_.empty()) {
        dropped_.swap(waiting);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (Viewer* viewer : dropped_) {
            viewer->queued_.dropping = true;
            viewers_.Erase(viewer);
            if (viewer->queued_.dirty) {
                dirty_.erase(std::find(dirty_.begin(), dirty_.end(), viewer));
                viewer->queued_.dirty = false;
            }
        }
    }
    size_t count = 0;
    for (Viewer* viewer : dropped_) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, viewer->socket_, nullptr);
        delete viewer;
        count = owner_.count_.fetch_sub(1) - 1;
    }
    dropped_.swap(waiting);
    if (owner_.onDropped_)
        owner_.onDropped_(count);
}

}  // namespace fan
