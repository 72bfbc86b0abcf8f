#include "clients.h"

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

namespace {

// How far a tag may lag the encoder's latest time, and its own kind's, and still be taken as reordered.
// A step back beyond it from both is the encoder's clock starting again; sound that trails the picture,
// however far, still follows its own kind.
constexpr int32_t kReorderMs = 1000;

}  // namespace

void CClient::StartStretch(uint32_t encoderMs)
{
    // A millisecond past everything it has had, so that no stream of it goes back.
    start_ = timed_ ? latest_ + 1 : 0;
    front_ = start_;
    frontMs_ = encoderMs;
    timed_ = true;
}

bool CClient::StreamTime(uint32_t encoderMs, uint32_t epoch, flv::TagKind kind, uint32_t* viewerMs)
{
    if (!timed_ || epoch != epoch_) {
        epoch_ = epoch;
        tracks_[0] = tracks_[1] = Track();
        StartStretch(encoderMs);
    }
    // The encoder's step from its latest time, signed: a tag a little behind keeps its place, and the
    // encoder's clock wrapping comes out right. The steps add up in 64 bits, so the viewer's time runs
    // on past 2^31 ms since it joined.
    int32_t step = static_cast<int32_t>(encoderMs - frontMs_);
    const bool sound = kind == flv::TagKind::Audio;
    Track* track = nullptr;
    if (sound || kind == flv::TagKind::AudioConfig)
        track = &tracks_[1];
    else if (kind != flv::TagKind::Other)
        track = &tracks_[0];
    if (step < -kReorderMs && track && track->seen && static_cast<int32_t>(encoderMs - track->ms) < -kReorderMs) {
        // The encoder restarted its time line on the same connection: as with a new encoder.
        StartStretch(encoderMs);
        step = 0;
    }
    if (track) {
        track->ms = encoderMs;
        track->seen = true;
    }
    int64_t time = front_ + step;
    if (time > front_) {
        front_ = time;
        frontMs_ = encoderMs;
    }
    // Nothing goes below the start of the stretch.
    if (time < start_) {
        if (sound)
            return false;
        time = start_;
    }
    if (time > latest_)
        latest_ = time;
    *viewerMs = static_cast<uint32_t>(time);  // Timestamp and TimestampExtended count modulo 2^32
    return true;
}

CClients::CClients() = default;

CClients::~CClients()
{
    Clear();
}

void CClient::QueueHead(const StreamHead& head, bool withConfig)
{
    QueueRaw(head.head.get());
    if (withConfig) {
        for (const fan::BlockRef* config : {&head.audioConfig, &head.videoConfig}) {
            if (*config)
                QueueRaw(config->get());
        }
        configSerial_ = head.configSerial;
    }
    headEpoch_ = head.epoch;
    needsHead = false;
}

bool CClient::Wants(flv::TagKind kind, uint32_t epoch, uint64_t serial) const
{
    // Tags of an encoder before the one whose head it has belong to another stream.
    if (epoch < headEpoch_)
        return false;
    bool config = kind == flv::TagKind::AudioConfig || kind == flv::TagKind::VideoConfig;
    return !(config && epoch == headEpoch_ && serial <= configSerial_);
}

void CClients::Add(CClient* client, const HeadSource& currentHead)
{
    std::unique_ptr<CClient> viewer(client);
    if (beforeListing)
        beforeListing();
    // The head is read, and the viewer listed, under the list's lock, which every broadcast holds: a
    // sequence header is kept with the head before its tag is queued, so whatever was broadcast
    // before this moment is in the head, and whatever comes after reaches the viewer as a tag.
    CMonitorLock hold(lock);
    if (!fan_.Running() && !stopped_)
        fan_.Start();
    StreamHead head = currentHead ? currentHead() : StreamHead();
    if (head.head)
        viewer->QueueHead(head, true);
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
                                      flv::ReadTimestamp(block.Data()), block.epoch, block.serial});
    }
    if (records_.empty())
        return;
    fan_.ForEach([&](fan::Viewer& viewer) {
        auto& client = static_cast<CClient&>(viewer);
        if (client.needsHead) {
            // Only the head: this viewer was listed before the encoder's first tag, so the sequence
            // headers reach it as the tags they are.
            if (head.head)
                client.QueueHead(head, false);
        }
        for (const Record& record : records_) {
            if (!client.Wants(record.kind, record.epoch, record.serial))
                continue;
            if (client.needsKeyFrame) {
                if (record.kind == flv::TagKind::VideoKey)
                    client.needsKeyFrame = false;
                else if (record.kind == flv::TagKind::VideoOther)
                    continue;
            }
            uint32_t ms = 0;
            if (!client.StreamTime(record.encoderMs, record.epoch, record.kind, &ms))
                continue;
            if (!client.QueueTag(record.block, ms))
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
