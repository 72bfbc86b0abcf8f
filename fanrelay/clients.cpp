#include "clients.h"

#include "cache.h"
#include "console.h"
#include "flvformat.h"
#include "platform/clock.h"

#include <memory>

CClient::CClient(SOCKET socket, uint32_t address)
    : fan::Viewer(socket), connectTime(MonotonicMs()), socket(socket), address(address)
{
    ConsoleEvent(DottedAddress(address) + " is connected.");
}

CClient::~CClient()
{
    if (socket != INVALID_SOCKET)
        CloseSocket(socket);
    ConsoleEvent(DottedAddress(address) + " is disconnected.");
}

int32_t CClient::ElapsedMs()
{
    return static_cast<int32_t>(static_cast<uint32_t>(MonotonicMs() - connectTime));
}

uint32_t CClient::StreamTime(uint32_t encoderMs, uint32_t epoch)
{
    if (!timed_ || epoch != epoch_) {
        // A millisecond past everything it has had, so that no stream of it goes back.
        offset_ = timed_ ? latest_ + 1 : 0;
        base_ = encoderMs;
        epoch_ = epoch;
        timed_ = true;
    }
    // Signed 32-bit difference: tags a little out of order, and the encoder's clock wrapping, both
    // come out right. Nothing goes below the start of this encoder's stretch.
    int64_t time = offset_ + static_cast<int32_t>(encoderMs - base_);
    if (time < offset_)
        time = offset_;
    if (time > latest_)
        latest_ = time;
    return static_cast<uint32_t>(time);
}

CClients::CClients() = default;

CClients::~CClients()
{
    Clear();
}

void CClients::Add(CClient* client, const StreamHead& head)
{
    std::unique_ptr<CClient> viewer(client);
    // Held across the head and the listing, so that every tag after the head it got reaches it.
    CMonitorLock hold(lock);
    if (!fan_.Running() && !stopped_)
        fan_.Start();
    if (head.head) {
        viewer->QueueRaw(head.head.get());
        for (const fan::BlockRef* config : {&head.audioConfig, &head.videoConfig}) {
            if (*config)
                viewer->QueueRaw(config->get());
        }
        viewer->needsHead = false;
    }
    // A viewer that cannot be taken any more is let go at once (its line " is disconnected.").
    fan_.Add(std::move(viewer));
}

void CClients::Count(int32_t& count)
{
    count = static_cast<int32_t>(fan_.Count());
}

void CClients::Broadcast(const CBlock* blocks, size_t count, const StreamHead& head)
{
    CMonitorLock hold(lock);
    records_.clear();
    for (size_t i = 0; i < count; ++i) {
        const CBlock& block = blocks[i];
        if (block)
            records_.push_back(Record{block.shared.get(), flv::ClassifyTag(block.Data(), block.Length()),
                                      flv::ReadTimestamp(block.Data()), block.epoch});
    }
    if (records_.empty())
        return;
    fan_.ForEach([&](fan::Viewer& viewer) {
        auto& client = static_cast<CClient&>(viewer);
        if (client.needsHead) {
            // Only the head: this viewer was listed before the encoder's first tag, so the sequence
            // headers reach it as the tags they are.
            if (head.head) {
                client.QueueRaw(head.head.get());
                client.needsHead = false;
            }
        }
        for (const Record& record : records_) {
            if (client.needsKeyFrame) {
                if (record.kind == flv::TagKind::VideoKey)
                    client.needsKeyFrame = false;
                else if (record.kind == flv::TagKind::VideoOther)
                    continue;
            }
            if (!client.QueueTag(record.block, client.StreamTime(record.encoderMs, record.epoch)))
                break;  // being dropped
        }
    });
}

void CClients::Clear()
{
    StopSending();
    fan_.Clear();
}

void CClients::StopSending()
{
    CMonitorLock hold(lock);
    stopped_ = true;
    fan_.Stop();
}
