#include "gatelobby.h"

#include "console.h"
#include "flvformat.h"
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

constexpr int kMostEvents = 256;
// A connection's turn at reading: others are not kept waiting behind one that sends a lot at once.
constexpr size_t kMostReadAtOnce = 1u << 20;
// Connections taken at each wake-up of the listener, so that waiting heads are read in between.
constexpr int kMostAcceptsAtOnce = 64;

}  // namespace

CGateLobby::CGateLobby(SOCKET listener) : listener_(listener)
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    int flags = ::fcntl(listener_, F_GETFL);
    if (flags >= 0)
        ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (epoll_ >= 0)
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
}

CGateLobby::~CGateLobby()
{
    while (!peers_.empty())
        Drop(peers_.back().get());
    if (epoll_ >= 0)
        ::close(epoll_);
}

std::unique_ptr<GatePeer> CGateLobby::NextEncoder(const std::function<bool()>& stop)
{
    int64_t now = MonotonicMs();
    nextDeadline_ = INT64_MAX;
    for (const std::unique_ptr<GatePeer>& peer : peers_)
        RunClock(*peer, now);
    epoll_event events[kMostEvents];
    std::unique_ptr<GatePeer> chosen;
    while (!chosen && !stop()) {
        if (epoll_ < 0) {
            ::usleep(10000);  // nothing can be watched: only a stop ends this
            continue;
        }
        int64_t wakeAt = std::min(nextDeadline_, restUntil_ ? restUntil_ : INT64_MAX);
        int timeout = -1;
        if (wakeAt != INT64_MAX)
            timeout = static_cast<int>(std::clamp<int64_t>(wakeAt - MonotonicMs(), 0, 1000));
        int n = ::epoll_wait(epoll_, events, kMostEvents, timeout);
        if (n < 0) {
            if (errno != EINTR)
                ::usleep(10000);  // a lasting failure must not spin
            continue;
        }
        now = MonotonicMs();
        for (int i = 0; i < n && !chosen; ++i) {
            auto* peer = static_cast<GatePeer*>(events[i].data.ptr);
            if (!peer) {
                AcceptAll(now);
                continue;
            }
            Read state = ReadHead(*peer);
            if (state == Read::Whole)
                chosen = Remove(peer);
            else if (state == Read::Refused)
                Drop(peer);
        }
        if (now >= nextDeadline_)
            DropLate(now);
        GiveRoom();
        if (restUntil_ && now >= restUntil_)
            WakeListener(now);
    }
    // The others wait for their turn; their heads' time stands still meanwhile.
    HoldClocks(MonotonicMs());
    return chosen;
}

void CGateLobby::RunClock(GatePeer& peer, int64_t now)
{
    peer.deadline = now + peer.leftMs;
    nextDeadline_ = std::min(nextDeadline_, peer.deadline);
}

void CGateLobby::HoldClocks(int64_t now)
{
    for (const std::unique_ptr<GatePeer>& peer : peers_)
        peer->leftMs = std::max<int64_t>(peer->deadline - now, 0);
}

void CGateLobby::AcceptAll(int64_t now)
{
    for (int i = 0; i < kMostAcceptsAtOnce; ++i) {
        SOCKET s = AcceptTcp(listener_, nullptr);
        if (s == INVALID_SOCKET) {
            // No descriptors left: the connection stays pending and the listener readable.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                RestListener(now);
            return;
        }
        ConsoleEvent("Encoder is connected.");
        auto peer = std::make_unique<GatePeer>();
        peer->socket = s;
        peer->slot = peers_.size();
        RunClock(*peer, now);
        GatePeer* added = peer.get();
        peers_.push_back(std::move(peer));
        Watch(*added);
        if (added->socket == INVALID_SOCKET)
            Drop(added);
    }
}

void CGateLobby::RestListener(int64_t now)
{
    if (restUntil_)
        return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
    restUntil_ = now + kGateListenerRestMs;
}

void CGateLobby::WakeListener(int64_t now)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0 && errno != EEXIST) {
        restUntil_ = now + kGateListenerRestMs;  // tried again after another rest
        return;
    }
    restUntil_ = 0;
}

void CGateLobby::Watch(GatePeer& peer)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = &peer;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, peer.socket, &event) != 0) {
        // Cannot be watched (out of memory): it goes.
        CloseSocket(peer.socket);
        peer.socket = INVALID_SOCKET;
    }
}

CGateLobby::Read CGateLobby::ReadHead(GatePeer& peer)
{
    // First the FLV header and the first tag's header; then, once room is set aside for it, the whole
    // head. Nothing beyond the head is read here, so the tags stay with the socket.
    while (peer.headBlockHave < sizeof peer.headBlock) {
        long n = ReceiveAvailable(peer.socket, peer.headBlock + peer.headBlockHave,
                                  sizeof peer.headBlock - peer.headBlockHave);
        if (n == kNothingYet)
            return Read::Partial;
        if (n <= 0)
            return Read::Refused;
        peer.headBlockHave += static_cast<size_t>(n);
    }
    if (!peer.head) {
        if (std::memcmp(peer.headBlock, "FLV", 3) != 0)
            return Read::Refused;
        if (!Reserve(peer)) {
            // Left unread until room frees; its time runs on meanwhile, so that a crowd of heads
            // that claim room and never fill it holds those behind it for the crowd's 10 s at most.
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, peer.socket, nullptr);
            peer.waitingForRoom = true;
            roomQueue_.push_back(&peer);
            return Read::Partial;
        }
        if (!peer.head)
            return Read::Refused;  // no memory for it
    }
    size_t size = peer.head->Size();
    size_t turn = 0;
    while (peer.headHave < size && turn < kMostReadAtOnce) {
        long n = ReceiveAvailable(peer.socket, peer.head->Data() + peer.headHave,
                                  std::min(size - peer.headHave, kMostReadAtOnce - turn));
        if (n == kNothingYet)
            return Read::Partial;
        if (n <= 0)
            return Read::Refused;
        peer.headHave += static_cast<size_t>(n);
        turn += static_cast<size_t>(n);
    }
    return peer.headHave == size ? Read::Whole : Read::Partial;
}

bool CGateLobby::Reserve(GatePeer& peer)
{
    size_t body = flv::DataSize(peer.headBlock + flv::kStreamHeadBytes) + flv::kPreviousTagSizeBytes;
    size_t room = kGateHeldBytes - held_;
    size_t keep = body >= kGateSmallHeadBytes ? kGateSmallHeadRoom : 0;
    if (body + keep > room)
        return false;
    // Without memory for it the head stays unset, and the peer is refused.
    peer.head = fan::BlockRef(fan::Block::Create(sizeof peer.headBlock + body));
    if (peer.head) {
        held_ += body;
        std::memcpy(peer.head->Data(), peer.headBlock, sizeof peer.headBlock);
        peer.headHave = sizeof peer.headBlock;
    }
    return true;
}

std::unique_ptr<GatePeer> CGateLobby::Remove(GatePeer* peer)
{
    if (peer->waitingForRoom)
        roomQueue_.erase(std::find(roomQueue_.begin(), roomQueue_.end(), peer));
    else
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, peer->socket, nullptr);
    // What was set aside for its head is free again (the chosen one's head is the gateway's now).
    if (peer->head)
        held_ -= peer->head->Size() - sizeof peer->headBlock;
    size_t at = peer->slot;
    std::unique_ptr<GatePeer> taken = std::move(peers_[at]);
    if (at + 1 != peers_.size()) {
        peers_[at] = std::move(peers_.back());
        peers_[at]->slot = at;
    }
    peers_.pop_back();
    return taken;
}

void CGateLobby::Drop(GatePeer* peer)
{
    std::unique_ptr<GatePeer> gone = Remove(peer);
    CloseSocket(gone->socket);
    ConsoleEvent("Encoder is disconnected.");
}

void CGateLobby::GiveRoom()
{
    while (!roomQueue_.empty()) {
        GatePeer* peer = roomQueue_.front();
        if (!Reserve(*peer))
            return;
        roomQueue_.pop_front();
        peer->waitingForRoom = false;
        if (!peer->head) {
            Drop(peer);
            continue;
        }
        Watch(*peer);
        if (peer->socket == INVALID_SOCKET)
            Drop(peer);
    }
}

void CGateLobby::DropLate(int64_t now)
{
    nextDeadline_ = INT64_MAX;
    for (size_t i = 0; i < peers_.size();) {
        GatePeer* peer = peers_[i].get();
        if (peer->deadline <= now) {
            Drop(peer);  // the last one takes its place
            continue;
        }
        nextDeadline_ = std::min(nextDeadline_, peer->deadline);
        ++i;
    }
}
