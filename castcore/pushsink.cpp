#include "pushsink.h"

#include "errorhandler.h"
#include "filerelay.h"
#include "flvengine.h"
#include "flvfile.h"
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <new>
#include <system_error>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// The link writes tags as they come, so a relay that falls behind is told by the age of the oldest tag
// the kernel has not taken; one that takes nothing at all, by the connector's watch.
fan::Options LinkOptions()
{
    fan::Options options;
    options.threads = 1;
    options.backlogMs = kSendTimeoutMs;
    return options;
}

// What may wait unsent in the kernel: about a second of the stream. Beyond it the tags wait in the
// link's own queue, where their age tells a relay that has fallen behind, instead of in megabytes of
// socket buffer that would delay every viewer by as much before anything noticed.
int KernelBacklogBytes(const StreamParams& p)
{
    constexpr int64_t kLeast = 8 << 10, kMost = 4 << 20;
    // A relayed file's rate is not known ahead: taken as 2 Mbit/s.
    constexpr int64_t kUnknownRate = 2000000;
    int64_t bits = 0;
    if (!p.flvFile) {
        if (p.haveVideo)
            bits += std::max(p.videoBitRate, 0);
        if (p.haveAudio)
            bits += std::max(p.audioBitRate, 0);
    }
    if (bits <= 0)
        bits = kUnknownRate;
    return static_cast<int>(std::clamp<int64_t>(bits / 8, kLeast, kMost));
}

// What the peer has acknowledged since the connect, and what still waits in the kernel (unsent or
// unacknowledged); false when the socket cannot tell.
bool SendProgress(SOCKET s, uint64_t* acked, int* waiting)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;
    *acked = info.tcpi_bytes_acked;
    return ::ioctl(s, SIOCOUTQ, waiting) == 0;
}

}  // namespace

// The relay connection as the one viewer of the link's fan-out. Its destructor, on the sender thread
// when the link is dropped, tells the sink why.
class CPushSink::Link : public fan::Viewer {
public:
    Link(SOCKET s, CPushSink& owner) : fan::Viewer(s), owner_(owner) {}
    ~Link() override
    {
        bool stalled = owner_.Unwatch(Socket());
        if (owner_.stopping_) {
            // The end of the stream: what is queued in the kernel may still reach the relay.
            CloseSocket(Socket());
        } else {
            int error = stalled ? ETIMEDOUT : PendingSocketError(Socket());
            if (error == 0)
                error = PeerClosed(Socket()) ? EPIPE : ETIMEDOUT;  // else it fell too far behind
            owner_.droppedError_ = error;
            // A relay that stopped reading would otherwise keep what waits in the kernel.
            AbortSocket(Socket());
        }
    }

private:
    CPushSink& owner_;
};

struct CPushSink::Pieces {
    void Raw(fan::Block* block)
    {
        if (block)
            items[count++] = {fan::BlockRef(block), false, 0};
    }
    void Tag(fan::Block* block, uint32_t ms)
    {
        if (block)
            items[count++] = {fan::BlockRef(block), true, ms};
    }
    struct Item {
        fan::BlockRef block;
        bool stamped;
        uint32_t ms;
    };
    Item items[4];
    int count = 0;
};

CPushSink::CPushSink(StreamParams* record) : params(record) {}

CPushSink::~CPushSink()
{
    // The owner stops first; this only makes sure no thread outlives the object.
    Stop();
}

void CPushSink::Start()
{
    if (connector_.joinable())
        return;
    stopping_ = false;
    errorShown_ = false;
    // A fan-out does not start again once stopped: every start gets its own.
    fan_ = std::make_unique<fan::FanOut>(LinkOptions());
    fan_->OnDropped([this](size_t) { LinkLost(droppedError_.exchange(0)); });
    if (!fan_->Start()) {
        ReportError(LastSocketError());
        return;
    }
    linked_ = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        wanted_ = true;
        nextAttempt_ = 0;
    }
    try {
        connector_ = std::thread([this] { RunConnector(); });
    } catch (const std::system_error&) {
        ReportError(LastSocketError());
    }
}

void CPushSink::Stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Every wait of the connector looks at stopping_ a few times a second; the sender never waits for
    // a socket.
    if (connector_.joinable())
        connector_.join();
    if (fan_) {
        fan_->Stop();
        fan_->Clear();
    }
    linked_ = false;
    CloseSocket(ready_);
    ready_ = INVALID_SOCKET;
    StoreShared(params->pushConnected, 0);
}

void CPushSink::RunConnector()
{
    std::unique_lock<std::mutex> hold(lock_);
    auto due = [&] { return stopping_ || wanted_; };
    for (;;) {
        if (stopping_)
            return;
        if (!wanted_) {
            // While a link is up the relay's progress is looked at every kPushWatchMs.
            if (!watch_.Active())
                wake_.wait(hold, [&] { return due() || watch_.Active(); });
            else if (!wake_.wait_for(hold, std::chrono::milliseconds(kPushWatchMs), due))
                watch_.Look();
            continue;
        }
        int64_t wait = nextAttempt_ - MonotonicMs();
        if (wait > 0 && wake_.wait_for(hold, std::chrono::milliseconds(wait), [&] { return bool(stopping_); }))
            return;
        int64_t attempt = MonotonicMs();
        hold.unlock();
        SOCKET s = Connect();
        hold.lock();
        if (s == INVALID_SOCKET) {
            nextAttempt_ = attempt + kPushRetryMs;
            continue;
        }
        if (stopping_) {
            CloseSocket(s);
            return;
        }
        CloseSocket(ready_);
        ready_ = s;
        wanted_ = false;
        StoreShared(params->pushConnected, 1);
    }
}

void CPushSink::LinkWatch::Begin(SOCKET s)
{
    socket_ = s;
    stalled_ = false;
    acked_ = 0;
    progressMs_ = MonotonicMs();
}

void CPushSink::LinkWatch::Look()
{
    if (!Active())
        return;
    uint64_t acked = 0;
    int waiting = 0;
    if (!SendProgress(socket_, &acked, &waiting))
        return;
    int64_t now = MonotonicMs();
    if (waiting == 0 || acked != acked_) {
        acked_ = acked;
        progressMs_ = now;
        return;
    }
    if (now - progressMs_ < static_cast<int64_t>(kSendTimeoutMs))
        return;
    // The link tells why when it is deleted.
    stalled_ = true;
    ::shutdown(socket_, SHUT_RDWR);
}

bool CPushSink::LinkWatch::End(SOCKET s)
{
    if (socket_ != s)
        return false;
    socket_ = INVALID_SOCKET;
    bool stalled = stalled_;
    stalled_ = false;
    return stalled;
}

bool CPushSink::Unwatch(SOCKET s)
{
    std::lock_guard<std::mutex> hold(lock_);
    return watch_.End(s);
}

SOCKET CPushSink::Connect()
{
    auto cancelled = [this] { return bool(stopping_); };
    uint32_t address = 0;
    int lookupError = Resolve(params->host, &address);
    if (lookupError != 0) {
        if (!stopping_)
            ReportError(lookupError);
        return INVALID_SOCKET;
    }
    SOCKET s = ConnectTcp(address, static_cast<uint16_t>(params->port & 0xFFFF), kPushConnectTimeoutMs, cancelled);
    if (s == INVALID_SOCKET) {
        if (!stopping_)
            ReportError(LastSocketError());
        return INVALID_SOCKET;
    }
    // Only the link's own text is cleared: what the engine said meanwhile (a frame rate it cannot
    // stream) stays.
    if (errorShown_.exchange(false))
        Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(u""));
    return s;
}

int CPushSink::Resolve(const char* host, uint32_t* address)
{
    // The lookup's own text tells the user more than a failed connect to 255.255.255.255.
    return ResolveIpv4(host, address, [this] { return bool(stopping_); });
}

bool CPushSink::LinkUp()
{
    if (!fan_ || !fan_->Running())
        return false;
    if (linked_) {
        bool alive = false;
        fan_->ForEach([&](fan::Viewer&) { alive = true; });
        if (alive)
            return true;
        // The sender dropped it; its report and the call for a new link are on their way.
        linked_ = false;
    }
    SOCKET s;
    {
        std::lock_guard<std::mutex> hold(lock_);
        s = ready_;
        ready_ = INVALID_SOCKET;
    }
    if (s == INVALID_SOCKET)
        return false;
    // A new stream on every connection: stream start first, Timestamps from 0.
    client.Open(s);
    std::unique_ptr<Link> link(new (std::nothrow) Link(s, *this));
    if (!link) {
        CloseSocket(s);
        LinkLost(ENOMEM);
        return false;
    }
    int bound = KernelBacklogBytes(*params);
    ::setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bound, sizeof bound);
    {
        std::lock_guard<std::mutex> hold(lock_);
        watch_.Begin(s);
    }
    wake_.notify_all();
    if (int error = fan_->Add(std::move(link))) {
        // The link said what it would have said as a drop; the call's own error is the one.
        droppedError_ = 0;
        LinkLost(error);
        return false;
    }
    linked_ = true;
    return true;
}

void CPushSink::LinkLost(int error)
{
    StoreShared(params->pushConnected, 0);
    // Told once the link shows down and before the connector may make the next one, whose connect
    // clears it: the text never stands beside a link shown up, and it stays until one is.
    ReportError(error != 0 ? error : ETIMEDOUT);
    {
        std::lock_guard<std::mutex> hold(lock_);
        wanted_ = true;
    }
    wake_.notify_all();
}

void CPushSink::Report(int kind, intptr_t value)
{
    ForwardSinkReport(params, kind, value);
}

void CPushSink::ReportError(int error)
{
    errorShown_ = true;
    Report(CErrorHandler::kSystemError, error);
}

void CPushSink::Queue(const Pieces& pieces)
{
    if (pieces.count == 0)
        return;
    // A link past its backlog bound refuses the rest and is dropped by the sender.
    fan_->ForEach([&](fan::Viewer& link) {
        for (int i = 0; i < pieces.count; ++i) {
            const Pieces::Item& item = pieces.items[i];
            if (!(item.stamped ? link.QueueTag(item.block.get(), item.ms) : link.QueueRaw(item.block.get())))
                return;
        }
    });
}

void CPushSink::AddStart(Pieces& pieces)
{
    if (!client.needsStart)
        return;
    client.needsStart = 0;
    CFlvEngine* writer = params->flvEngine;
    pieces.Raw(writer->MakeHeader());
    // A fresh key frame and, for AVC, the configuration of the encoder that makes it.
    if (params->engine)
        params->engine->OnVideoFormat();
    if (params->haveAudio && params->audioCodec)
        pieces.Raw(writer->MakeAudioConfig());
    if (params->haveVideo && params->videoCodec)
        pieces.Raw(writer->MakeVideoConfig());
}

int CPushSink::SendVideo(const uint8_t* frame, int n, int keyFrame, int64_t atUs)
{
    CFlvEngine* writer = params->flvEngine;
    if (!writer || !LinkUp())
        return 0;
    Pieces pieces;
    AddStart(pieces);
    // An inter frame cannot be decoded before a key frame: the link waits for the one the reopened
    // encoder makes.
    if (client.needsKeyFrame && keyFrame)
        client.needsKeyFrame = 0;
    if (!client.needsKeyFrame)
        pieces.Tag(writer->MakeVideo(frame, n, keyFrame), client.VideoStamp(atUs, params->frameRate));
    Queue(pieces);
    return 0;
}

int CPushSink::SendAudio(const uint8_t* frame, int n, int64_t atUs)
{
    CFlvEngine* writer = params->flvEngine;
    if (!writer || !LinkUp())
        return 0;
    Pieces pieces;
    AddStart(pieces);
    pieces.Tag(writer->MakeAudio(frame, n), client.AudioStamp(atUs));
    Queue(pieces);
    return 0;
}

int CPushSink::SendTag()
{
    CFlvFile* file = params->flvFile;
    if (!file)
        return -1;
    if (!LinkUp())
        return 0;
    Pieces pieces;
    // The relay server takes the first bytes of every connection as the stream head.
    if (client.needsStart || !file->headerSent) {
        client.needsStart = 0;
        file->headerSent = 1;
        pieces.Raw(MakeFileHead(file));
    }
    // With the file's own Timestamp: the relay server sets each viewer's.
    pieces.Raw(MakeFileTag(file));
    Queue(pieces);
    return 0;
}
