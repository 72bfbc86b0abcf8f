#include "pushsink.h"

#include "errorhandler.h"
#include "filerelay.h"
#include "flvengine.h"
#include "flvfile.h"
#include "platform/clock.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

namespace {

// The link writes tags as they come, so a stalled relay is noticed by its age alone.
fan::Options LinkOptions()
{
    fan::Options options;
    options.threads = 1;
    options.backlogMs = kSendTimeoutMs;
    return options;
}

}  // namespace

// The relay connection as the one viewer of the link's fan-out. Its destructor, on the sender thread
// when the link is dropped, tells the sink why.
class CPushSink::Link : public fan::Viewer {
public:
    Link(SOCKET s, CPushSink& owner) : fan::Viewer(s), owner_(owner) {}
    ~Link() override
    {
        if (owner_.stopping_) {
            // The end of the stream: what is queued in the kernel may still reach the relay.
            CloseSocket(Socket());
            return;
        }
        int error = PendingSocketError(Socket());
        if (error == 0)
            error = PeerClosed(Socket()) ? EPIPE : ETIMEDOUT;  // else it took nothing for the limit
        owner_.droppedError_ = error;
        // A relay that stopped reading would otherwise keep the unsent megabytes in the kernel.
        AbortSocket(Socket());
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
    // A fan-out does not start again once stopped: every start gets its own.
    fan_ = std::make_unique<fan::FanOut>(LinkOptions());
    fan_->OnDropped([this](size_t) { LinkLost(droppedError_.exchange(0)); });
    if (!fan_->Start()) {
        Report(CErrorHandler::kSystemError, LastSocketError());
        return;
    }
    linked_ = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        wanted_ = true;
    }
    try {
        connector_ = std::thread([this] { RunConnector(); });
    } catch (const std::system_error&) {
        Report(CErrorHandler::kSystemError, LastSocketError());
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
    int64_t nextAttempt = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return stopping_ || wanted_; });
        if (stopping_)
            return;
        int64_t wait = nextAttempt - MonotonicMs();
        if (wait > 0 && wake_.wait_for(hold, std::chrono::milliseconds(wait), [&] { return bool(stopping_); }))
            return;
        nextAttempt = MonotonicMs() + kPushRetryMs;
        hold.unlock();
        SOCKET s = Connect();
        hold.lock();
        if (s == INVALID_SOCKET)
            continue;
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

SOCKET CPushSink::Connect()
{
    auto cancelled = [this] { return bool(stopping_); };
    uint32_t address = 0;
    int lookupError = Resolve(params->host, &address);
    if (lookupError != 0) {
        if (!stopping_)
            Report(CErrorHandler::kSystemError, lookupError);
        return INVALID_SOCKET;
    }
    SOCKET s = ConnectTcp(address, static_cast<uint16_t>(params->port & 0xFFFF), kPushConnectTimeoutMs, cancelled);
    if (s == INVALID_SOCKET) {
        if (!stopping_)
            Report(CErrorHandler::kSystemError, LastSocketError());
        return INVALID_SOCKET;
    }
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
    if (!fan_)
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
    if (!fan_->Add(std::move(link))) {
        LinkLost(droppedError_.exchange(0));
        return false;
    }
    linked_ = true;
    return true;
}

void CPushSink::LinkLost(int error)
{
    Report(CErrorHandler::kSystemError, error != 0 ? error : ETIMEDOUT);
    {
        std::lock_guard<std::mutex> hold(lock_);
        StoreShared(params->pushConnected, 0);
        wanted_ = true;
    }
    wake_.notify_all();
}

void CPushSink::Report(int kind, intptr_t value)
{
    ForwardSinkReport(params, kind, value);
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
        pieces.Tag(writer->MakeVideo(frame, n, keyFrame), client.VideoStamp(atUs));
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
