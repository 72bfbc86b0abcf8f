#include "pullsink.h"

#include "errorhandler.h"
#include "filerelay.h"
#include "flvengine.h"
#include "flvfile.h"
#include "platform/clock.h"

#include <cerrno>
#include <memory>
#include <new>
#include <system_error>

const char PullHttpHeader[] =
    "HTTP/1.1 200 OK\r\n"
    "Cache-Control: nocache\r\n"
    "Content-Type: flv-application/octet-stream\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n";
const int PullHttpHeaderSize = sizeof PullHttpHeader - 1;

namespace {

// The request thread looks for new connections and for the stop this often.
constexpr uint32_t kStopPollMs = 50;

}  // namespace

CPullSink::CPullSink(StreamParams* record) : params(record), listener(INVALID_SOCKET)
{
    fan_.OnDropped([this](size_t) { PublishCount(); });
    StoreShared(params->status, 0);
    listener = Listen();
    StoreShared(params->status, listener != INVALID_SOCKET ? 1 : 0);
}

SOCKET CPullSink::Listen()
{
    // An empty host would serve the stream on every address: refuse it as the player server does.
    if (!params->host[0]) {
        Report(CErrorHandler::kSystemError, EADDRNOTAVAIL);
        return INVALID_SOCKET;
    }
    // The system would pick a port, and the address the pages give out would lead nowhere.
    uint16_t port = static_cast<uint16_t>(params->port & 0xFFFF);
    if (port == 0) {
        Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(u"Cannot listen on port 0."));
        return INVALID_SOCKET;
    }
    // Reusing the address lets a restart right after a stop listen while the old viewers' connections
    // still wind down.
    SOCKET s = ListenTcp(params->host, port, kMaxListenBacklog);
    if (s == INVALID_SOCKET)
        Report(CErrorHandler::kSystemError, LastSocketError());
    return s;
}

CPullSink::~CPullSink()
{
    // The owner stops first; this only makes sure the thread never outlives the object.
    Stop();
    StopAndJoin();
    // The senders end first, so the count stays as it was; then every viewer is closed.
    fan_.Stop();
    CMonitorLock lock(monitor);
    fan_.Clear();
}

void CPullSink::Start()
{
    fan_.Start();
    try {
        requestThread_ = std::thread([this] { ReadRequests(); });
    } catch (const std::system_error&) {
        // Without it every connection is listed at once; its request stays unread.
    }
    CThread::Start(0);
}

void CPullSink::Stop()
{
    // shutdown wakes an accept that waits (a close alone does not on Linux) and makes every later one
    // fail at once; the descriptor is closed only when no thread can use it any more.
    ShutdownSocket(listener);
    SignalStop();
    WaitFor(kThreadStopWaitMs);
    CloseSocket(listener);
    listener = INVALID_SOCKET;
    // Nothing is handed over any more; the request thread closes what still waits.
    {
        std::lock_guard<std::mutex> hold(awaitedLock_);
        requestsStop_ = true;
    }
    awaitedAdded_.notify_all();
    if (requestThread_.joinable())
        requestThread_.join();
}

void CPullSink::Run()
{
    while (!StopRequested(1000)) {
        SOCKET s = AcceptTcp(listener);
        if (s == INVALID_SOCKET)
            continue;
        int32_t limit = params->maxClients;
        if (limit != 0 && LoadShared(params->clientCount) + awaitedCount_.load() >= limit) {
            CloseSocket(s);
            continue;
        }
        AcceptClient(s);
    }
}

void CPullSink::AcceptClient(SOCKET s)
{
    SetSendTimeout(s, kSendTimeoutMs);
    if (SendSome(s, PullHttpHeader, PullHttpHeaderSize) != PullHttpHeaderSize) {
        CloseSocket(s);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(awaitedLock_);
        if (requestThread_.joinable()) {
            if (requestsStop_) {
                CloseSocket(s);
                return;
            }
            ++awaitedCount_;
            handedOver_.push_back({s, MonotonicMs() + kRequestTimeoutMs});
            awaitedAdded_.notify_one();
            return;
        }
    }
    AddViewer(s);
}

void CPullSink::ReadRequests()
{
    // The request is read before the viewer is listed: once listed, a sender thread may drop it and
    // close the descriptor, which must not happen under a read here.
    std::vector<Awaited> waiting;
    std::vector<SocketWait> waits;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(awaitedLock_);
            if (waiting.empty())
                awaitedAdded_.wait(hold, [&] { return requestsStop_ || !handedOver_.empty(); });
            if (requestsStop_)
                break;
            waiting.insert(waiting.end(), handedOver_.begin(), handedOver_.end());
            handedOver_.clear();
        }
        waits.clear();
        for (const Awaited& awaited : waiting)
            waits.push_back({awaited.socket, true, false});
        // A short wait, so that a new connection joins the watch soon.
        WaitSockets(waits.data(), waits.size(), kStopPollMs);
        int64_t now = MonotonicMs();
        size_t kept = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waits[i].ready) {
                char buffer[4096];
                ReceiveAvailable(waiting[i].socket, buffer, sizeof buffer);
            } else if (now < waiting[i].deadlineMs) {
                waiting[kept++] = waiting[i];
                continue;
            }
            // A client that says nothing within its limit is listed all the same.
            AddViewer(waiting[i].socket);
            --awaitedCount_;
        }
        waiting.resize(kept);
    }
    std::lock_guard<std::mutex> hold(awaitedLock_);
    waiting.insert(waiting.end(), handedOver_.begin(), handedOver_.end());
    handedOver_.clear();
    for (const Awaited& awaited : waiting) {
        CloseSocket(awaited.socket);
        --awaitedCount_;
    }
}

void CPullSink::AddViewer(SOCKET s)
{
    std::unique_ptr<Viewer> viewer(new (std::nothrow) Viewer(s));
    if (!viewer) {
        CloseSocket(s);
        return;
    }
    CMonitorLock lock(monitor);
    // A viewer the senders cannot take is closed by its destructor.
    if (fan_.Add(std::move(viewer)) == 0)
        startsWaiting_ = true;
    PublishCount();
}

void CPullSink::Report(int kind, intptr_t value)
{
    ForwardSinkReport(params, kind, value);
}

void CPullSink::PublishCount()
{
    // Read and stored under one lock, so a drop and an admission at once cannot leave a stale count.
    std::lock_guard<std::mutex> hold(countLock_);
    StoreShared(params->clientCount, static_cast<int32_t>(fan_.Count()));
}

void CPullSink::ForEachClient(const std::function<void(CClient&)>& fn)
{
    CMonitorLock lock(monitor);
    fan_.ForEach([&](fan::Viewer& viewer) { fn(static_cast<Viewer&>(viewer).client); });
}

void CPullSink::QueueStarts(CFlvEngine* writer)
{
    if (!startsWaiting_)
        return;
    startsWaiting_ = false;
    // A fresh key frame and, for AVC, the configuration of the encoder that makes it.
    if (params->engine)
        params->engine->OnVideoFormat();
    fan::BlockRef head(writer->MakeHeader());
    fan::BlockRef audioConfig;
    fan::BlockRef videoConfig;
    if (params->haveAudio && params->audioCodec)
        audioConfig = fan::BlockRef(writer->MakeAudioConfig());
    if (params->haveVideo && params->videoCodec)
        videoConfig = fan::BlockRef(writer->MakeVideoConfig());
    fan_.ForEach([&](fan::Viewer& viewer) {
        CClient& client = static_cast<Viewer&>(viewer).client;
        if (!client.needsStart)
            return;
        client.needsStart = 0;
        for (const fan::BlockRef* block : {&head, &audioConfig, &videoConfig}) {
            if (*block)
                viewer.QueueRaw(block->get());
        }
    });
}

int CPullSink::SendVideo(const uint8_t* frame, int n, int keyFrame, int64_t atUs)
{
    CMonitorLock lock(monitor);
    CFlvEngine* writer = params->flvEngine;
    if (!writer || fan_.Count() == 0)
        return 0;
    QueueStarts(writer);
    // Stored once for every viewer; each gets its own time stamp in its own copy of the header.
    fan::BlockRef tag(writer->MakeVideo(frame, n, keyFrame));
    if (!tag)
        return 0;
    fan_.ForEach([&](fan::Viewer& viewer) {
        CClient& client = static_cast<Viewer&>(viewer).client;
        // An inter frame cannot be decoded by a viewer that has had no key frame yet.
        if (client.needsKeyFrame) {
            if (!keyFrame)
                return;
            client.needsKeyFrame = 0;
        }
        viewer.QueueTag(tag.get(), client.VideoStamp(atUs, params->frameRate));
    });
    return 0;
}

int CPullSink::SendAudio(const uint8_t* frame, int n, int64_t atUs)
{
    CMonitorLock lock(monitor);
    CFlvEngine* writer = params->flvEngine;
    if (!writer || fan_.Count() == 0)
        return 0;
    QueueStarts(writer);
    fan::BlockRef tag(writer->MakeAudio(frame, n));
    if (!tag)
        return 0;
    fan_.ForEach([&](fan::Viewer& viewer) {
        CClient& client = static_cast<Viewer&>(viewer).client;
        if (!client.SoundBeforeStart(atUs))
            viewer.QueueTag(tag.get(), client.AudioStamp(atUs));
    });
    return 0;
}

int CPullSink::SendTag()
{
    CFlvFile* file = params->flvFile;
    if (!file)
        return -1;
    CMonitorLock lock(monitor);
    fan::BlockRef tag(MakeFileTag(file));
    flv::TagKind kind = tag ? flv::ClassifyTag(tag->Data(), static_cast<int64_t>(tag->Size())) : flv::TagKind::Other;
    // Kept even while nobody watches: a viewer may join long after the file gave them.
    if (kind == flv::TagKind::AudioConfig)
        fileAudioConfig_ = tag;
    else if (kind == flv::TagKind::VideoConfig)
        fileVideoConfig_ = tag;
    if (fan_.Count() == 0)
        return 0;
    fan::BlockRef head;
    if (startsWaiting_) {
        startsWaiting_ = false;
        head = fan::BlockRef(MakeFileHead(file));
    }
    // Every viewer gets the file's own spacing from its first relayed tag on.
    uint32_t fileMs = flv::ReadTimestamp(file->tagHeader);
    bool audio = flv::TagType(file->tagHeader) == flv::kTagAudio;
    fan_.ForEach([&](fan::Viewer& viewer) {
        CClient& client = static_cast<Viewer&>(viewer).client;
        if (client.needsStart) {
            client.needsStart = 0;
            if (head)
                viewer.QueueRaw(head.get());
            // The configurations seen so far, unless this very tag is the one that replaces them.
            if (fileAudioConfig_ && fileAudioConfig_.get() != tag.get())
                viewer.QueueTag(fileAudioConfig_.get(), client.FileStamp(true, fileMs));
            if (fileVideoConfig_ && fileVideoConfig_.get() != tag.get())
                viewer.QueueTag(fileVideoConfig_.get(), client.FileStamp(false, fileMs));
        }
        // Inter frames before a viewer's first key frame cannot be decoded; the file is relayed as
        // it stands, so that viewer's picture starts at the file's next key frame.
        if (client.needsKeyFrame) {
            if (kind == flv::TagKind::VideoOther)
                return;
            if (kind == flv::TagKind::VideoKey)
                client.needsKeyFrame = 0;
        }
        if (tag)
            viewer.QueueTag(tag.get(), client.FileStamp(audio, fileMs));
    });
    return 0;
}
