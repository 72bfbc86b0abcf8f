#include "pullsink.h"

#include "errorhandler.h"
#include "filerelay.h"
#include "flvengine.h"
#include "flvfile.h"
#include "platform/clock.h"

#include <algorithm>
#include <memory>
#include <new>

const char PullHttpHeader[] =
    "HTTP/1.1 200 OK\r\n"
    "Cache-Control: nocache\r\n"
    "Content-Type: flv-application/octet-stream\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n";
const int PullHttpHeaderSize = sizeof PullHttpHeader - 1;

namespace {

// The accept thread looks at the stop event this often while it waits for a request.
constexpr uint32_t kStopPollMs = 50;

}  // namespace

CPullSink::CPullSink(StreamParams* record) : params(record), listener(INVALID_SOCKET)
{
    fan_.OnDropped([this](size_t) { PublishCount(); });
    StoreShared(params->status, 0);
    // Reusing the address lets a restart right after a stop listen while the old viewers' connections
    // still wind down.
    listener = ListenTcp(params->host, static_cast<uint16_t>(params->port & 0xFFFF), kMaxListenBacklog);
    StoreShared(params->status, listener != INVALID_SOCKET ? 1 : 0);
    if (listener == INVALID_SOCKET)
        Report(CErrorHandler::kSystemError, LastSocketError());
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
}

void CPullSink::Run()
{
    while (!StopRequested(1000)) {
        SOCKET s = AcceptTcp(listener);
        if (s == INVALID_SOCKET)
            continue;
        int32_t limit = params->maxClients;
        if (limit != 0 && LoadShared(params->clientCount) >= limit) {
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
    // The request is read before the viewer is listed: once listed, a delivering thread may drop it
    // and close the descriptor, which must not happen under a read on this thread.
    if (!DrainRequest(s)) {
        CloseSocket(s);
        return;
    }
    std::unique_ptr<Viewer> viewer(new (std::nothrow) Viewer(s));
    if (!viewer) {
        CloseSocket(s);
        return;
    }
    CMonitorLock lock(monitor);
    // A viewer the senders cannot take is closed by its destructor.
    if (fan_.Add(std::move(viewer)))
        startsWaiting_ = true;
    PublishCount();
}

bool CPullSink::DrainRequest(SOCKET s)
{
    char buffer[4096];
    int64_t deadline = MonotonicMs() + kRequestTimeoutMs;
    while (!StopRequested(0)) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0)
            return true;
        if (WaitReadable(s, static_cast<uint32_t>(std::min<int64_t>(left, kStopPollMs)))) {
            ReceiveAvailable(s, buffer, sizeof buffer);
            return true;
        }
    }
    return false;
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

int CPullSink::SendVideo(const uint8_t* frame, int n, int keyFrame)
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
    int32_t framesPerSecond = params->frameRate;
    fan_.ForEach([&](fan::Viewer& viewer) {
        CClient& client = static_cast<Viewer&>(viewer).client;
        // An inter frame cannot be decoded by a viewer that has had no key frame yet.
        if (client.needsKeyFrame) {
            if (!keyFrame)
                return;
            client.needsKeyFrame = 0;
        }
        viewer.QueueTag(tag.get(), client.VideoStamp(framesPerSecond));
    });
    return 0;
}

int CPullSink::SendAudio(const uint8_t* frame, int n)
{
    CMonitorLock lock(monitor);
    CFlvEngine* writer = params->flvEngine;
    if (!writer || fan_.Count() == 0)
        return 0;
    QueueStarts(writer);
    fan::BlockRef tag(writer->MakeAudio(frame, n));
    if (!tag)
        return 0;
    uint32_t samples = 0, rate = 0;
    writer->AudioFrame(&samples, &rate);
    fan_.ForEach([&](fan::Viewer& viewer) {
        uint32_t ms = 0;
        // A frame that would run ahead of the viewer's clock is left out for it.
        if (static_cast<Viewer&>(viewer).client.AudioStamp(samples, rate, &ms))
            viewer.QueueTag(tag.get(), ms);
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
