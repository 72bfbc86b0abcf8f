#include "gateway.h"

#include "console.h"
#include "flvformat.h"
#include "platform/clock.h"
#include "relayport.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace {

const char kErrorLabel[] = "Gateway error: ";

}  // namespace

CGateway::CGateway(RelaySettings* settings) : settings(settings)
{
    listener = OpenRelayPort(settings, settings->gatePort, "Gateway: flv://", kErrorLabel);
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
    ConsoleError(kErrorLabel, LastSocketError());
}

void CGateway::Disconnect(SOCKET s)
{
    CloseSocket(s);
    ConsoleEvent("Encoder is disconnected.");
}

void CGateway::Run()
{
    lobby_ = std::make_unique<CGateLobby>(listener);
    const std::function<bool()> stop = [this] { return StopRequested(0); };
    while (!StopRequested(0)) {
        std::unique_ptr<GatePeer> encoder = lobby_->NextEncoder(stop);
        if (encoder)
            Serve(*encoder);
    }
    // Those still waiting are let go.
    lobby_.reset();
}

void CGateway::StoreHead(fan::BlockRef stored)
{
    // A first tag that is not audio, video or script data is left out like any later one: the head is
    // then the FLV header alone.
    if (stored && stored->Size() > static_cast<size_t>(flv::kStreamHeadBytes) &&
        !flv::IsKnownTagType(stored->Data()[flv::kStreamHeadBytes]))
        stored = fan::BlockRef(fan::Block::Gather({{stored->Data(), static_cast<size_t>(flv::kStreamHeadBytes)}}));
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

void CGateway::Serve(GatePeer& encoder)
{
    StoreHead(std::move(encoder.head));
    if (encoder_.Enter(encoder.socket)) {
        CBlock tag;
        while (!StopRequested(0) && ReadTag(encoder.socket, tag)) {
            // Only audio, video and script data reach a player; anything else would stop its decoding.
            if (!flv::IsKnownTagType(tagBlock[0]))
                continue;
            tag.serial = ++serial_;
            flv::TagKind kind = flv::ClassifyTag(tag.Data(), tag.Length());
            // Kept with the head before the tag is queued: a viewer admitted at any moment gets it
            // either with its head or as this tag.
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
    head_.configSerial = tag.serial;
}

StreamHead CGateway::HeadBlocks()
{
    CMonitorLock hold(headLock);
    return head_;
}
