#include "fanshard.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    BlockQueue& queue = viewer->sending_;
    while (!queue.Empty()) {
        iovec pieces[kMaxPieces];
        int count = 0;
        size_t asked = 0;
        size_t skip = viewer->sentOffset_;
        for (size_t i = 0; i < queue.Size() && count + 2 <= kMaxPieces; ++i) {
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

}  // namespace fan
