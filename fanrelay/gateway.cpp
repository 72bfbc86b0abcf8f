#include "gateway.h"

#include "console.h"
#include "flvformat.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <string>

CGateway::CGateway(RelaySettings* settings) : settings(settings)
{
    listener = ListenTcp(kRelayBindAddress, static_cast<uint16_t>(settings->gatePort), kLongestListenQueue);
    if (listener == INVALID_SOCKET) {
        ReportError();
        return;
    }
    ConsoleLine(std::string("Gateway: flv://") + kRelayBindAddress + ":" + std::to_string(settings->gatePort));
    settings->listening = 1;
}

CGateway::~CGateway()
{
    SignalStop();
    CloseListener();
    StopAndJoin();
    CloseSocket(listener);
}

void CGateway::CloseListener()
{
    // Shut down, not closed: a wait on it returns, and the descriptor cannot be reused under it.
    ShutdownSocket(listener);
    encoder_.Interrupt();
}

void CGateway::ReportError()
{
    ConsoleError("Gateway error: ", LastSocketError());
}

void CGateway::Disconnect(SOCKET s)
{
    CloseSocket(s);
    ConsoleEvent("Encoder is disconnected.");
}

void CGateway::Run()
{
    while (!StopRequested(0)) {
        std::unique_ptr<Waiting> encoder = ChooseEncoder();
        if (encoder)
            Serve(*encoder);
    }
    for (const std::unique_ptr<Waiting>& peer : waiting_)
        Disconnect(peer->socket);
    waiting_.clear();
}

std::unique_ptr<CGateway::Waiting> CGateway::ChooseEncoder()
{
    int64_t now = MonotonicMs();
    for (const std::unique_ptr<Waiting>& peer : waiting_)
        peer->deadline = now + peer->leftMs;
    std::vector<SocketWait> waits;
    std::unique_ptr<Waiting> chosen;
    // The first look takes every waiting connection, also one whose head came whole while an encoder
    // was served and that has sent nothing since.
    bool firstLook = true;
    while (!chosen && !StopRequested(0)) {
        // The listener is always watched, so a stop wakes the wait; new connections are taken only
        // while there is room.
        waits.assign(1, SocketWait{listener, waiting_.size() < kGateWaitingMax, false});
        int64_t nearest = -1;
        for (const std::unique_ptr<Waiting>& peer : waiting_) {
            waits.push_back(SocketWait{peer->socket, true, false});
            nearest = nearest < 0 ? peer->deadline : std::min(nearest, peer->deadline);
        }
        now = MonotonicMs();
        uint32_t timeout = nearest < 0 ? kNoTimeLimit : static_cast<uint32_t>(std::max<int64_t>(nearest - now, 0));
        if (firstLook)
            timeout = 0;
        if (WaitSockets(waits.data(), waits.size(), timeout) < 0) {
            // A short pause, so that a lasting failure does not spin.
            StopRequested(10);
            continue;
        }
        now = MonotonicMs();
        size_t kept = 0;
        for (size_t i = 0; i < waiting_.size(); ++i) {
            std::unique_ptr<Waiting>& peer = waiting_[i];
            HeadState state = HeadState::Partial;
            if (!chosen && (firstLook || waits[i + 1].ready))
                state = ReadHead(*peer);
            if (state == HeadState::Whole) {
                chosen = std::move(peer);
                continue;
            }
            if (state == HeadState::Refused || peer->deadline <= now) {
                Disconnect(peer->socket);
                continue;
            }
            waiting_[kept++] = std::move(peer);
        }
        waiting_.resize(kept);
        firstLook = false;
        if (waits[0].ready && waits[0].forData && !chosen) {
            SOCKET s = AcceptTcp(listener, nullptr);
            if (s == INVALID_SOCKET) {
                StopRequested(10);  // as above: no descriptors left must not spin
                continue;
            }
            ConsoleEvent("Encoder is connected.");
            auto peer = std::make_unique<Waiting>();
            peer->socket = s;
            peer->deadline = now + peer->leftMs;
            waiting_.push_back(std::move(peer));
        }
    }
    // The others wait for their turn; their heads' time stands still meanwhile.
    now = MonotonicMs();
    for (const std::unique_ptr<Waiting>& peer : waiting_)
        peer->leftMs = std::max<int64_t>(peer->deadline - now, 0);
    return chosen;
}

CGateway::HeadState CGateway::ReadHead(Waiting& peer)
{
    std::vector<uint8_t>& got = peer.received;
    for (;;) {
        // First the FLV header and the first tag's header, then its body and PreviousTagSize: nothing
        // beyond the head is read here, so the tags stay with the socket.
        size_t need = flv::kStreamHeadBytes + flv::kTagHeaderBytes;
        if (got.size() >= need) {
            if (std::memcmp(got.data(), "FLV", 3) != 0)
                return HeadState::Refused;
            need += flv::DataSize(got.data() + flv::kStreamHeadBytes) + flv::kPreviousTagSizeBytes;
            if (got.size() == need)
                return HeadState::Whole;
        }
        uint8_t chunk[16384];
        long n = ReceiveAvailable(peer.socket, chunk, std::min(sizeof chunk, need - got.size()));
        if (n == kNothingYet)
            return HeadState::Partial;
        if (n <= 0)
            return HeadState::Refused;
        got.insert(got.end(), chunk, chunk + n);
    }
}

void CGateway::StoreHead(const std::vector<uint8_t>& head)
{
    fan::BlockRef stored(fan::Block::Gather({{head.data(), head.size()}}));
    StreamHead old;
    {
        CMonitorLock hold(headLock);
        old = std::move(head_);
        // The configuration belongs to the encoder that sent it; the new one sends its own.
        head_ = StreamHead();
        head_.head = std::move(stored);
        head_.epoch = ++epoch_;
    }
}

void CGateway::Serve(Waiting& encoder)
{
    StoreHead(encoder.received);
    encoder.received = std::vector<uint8_t>();
    if (encoder_.Enter(encoder.socket)) {
        CBlock tag;
        while (!StopRequested(0) && ReadTag(encoder.socket, tag)) {
            // Only audio, video and script data reach a player; anything else would stop its decoding.
            if (!flv::IsKnownTagType(tagBlock[0]))
                continue;
            flv::TagKind kind = flv::ClassifyTag(tag.Data(), tag.Length());
            if (kind == flv::TagKind::AudioConfig || kind == flv::TagKind::VideoConfig)
                StoreConfig(tag, kind == flv::TagKind::AudioConfig);
            settings->cache->Add(std::move(tag));
        }
        settings->cache->Publish();
        encoder_.Leave();
    }
    Disconnect(encoder.socket);
}

int32_t CGateway::ReceiveAll(SOCKET s, uint8_t* buffer, int32_t n)
{
    int32_t have = 0;
    while (have < n) {
        long got = ReceiveAvailable(s, buffer + have, static_cast<size_t>(n - have));
        if (got > 0) {
            have += static_cast<int32_t>(got);
            continue;
        }
        if (got != kNothingYet)
            return -1;
        // All that has arrived is read: the tags queued meanwhile go out now, together.
        settings->cache->Publish();
        int64_t left = deadline_ - MonotonicMs();
        if (left <= 0)
            return -1;
        // A stop shuts the socket down, which wakes this wait.
        WaitReadable(s, static_cast<uint32_t>(left));
    }
    return n;
}

bool CGateway::ReadTag(SOCKET s, CBlock& tag)
{
    deadline_ = MonotonicMs() + kGateArrivalMs;
    if (ReceiveAll(s, tagBlock, flv::kTagBlockBytes) != flv::kTagBlockBytes)
        return false;
    tagRestLength = static_cast<int32_t>(flv::DataSize(tagBlock)) + 3;
    // The rest is read straight into the buffer the viewers' queues will share.
    fan::BlockRef record(fan::Block::Create(flv::kTagBlockBytes + static_cast<size_t>(tagRestLength)));
    if (!record)
        return false;
    std::memcpy(record->Data(), tagBlock, flv::kTagBlockBytes);
    if (ReceiveAll(s, record->Data() + flv::kTagBlockBytes, tagRestLength) != tagRestLength)
        return false;
    tag = CBlock(std::move(record), epoch_);
    return true;
}

void CGateway::StoreConfig(const CBlock& tag, bool audio)
{
    fan::BlockRef copy(fan::Block::Gather({{tag.Data(), static_cast<size_t>(tag.Length())}}));
    if (copy)
        flv::WriteTimestamp(copy->Data(), 0);
    CMonitorLock hold(headLock);
    (audio ? head_.audioConfig : head_.videoConfig) = std::move(copy);
}

StreamHead CGateway::HeadBlocks()
{
    CMonitorLock hold(headLock);
    return head_;
}
