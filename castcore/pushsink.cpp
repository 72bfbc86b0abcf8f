#include "pushsink.h"

#include "errorhandler.h"
#include "filerelay.h"
#include "flvengine.h"
#include "flvfile.h"
#include "platform/clock.h"

#include <chrono>

CPushSink::CPushSink(StreamParams* record) : params(record), socket(INVALID_SOCKET) {}

CPushSink::~CPushSink()
{
    // The owner stops first; this only makes sure the connector never outlives the object.
    Stop();
}

void CPushSink::Start()
{
    if (connector_.joinable())
        return;
    stopping_ = false;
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
    // Every wait of the connector looks at stopping_ a few times a second.
    if (connector_.joinable())
        connector_.join();
    CloseSocket(socket);
    socket = INVALID_SOCKET;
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
    SetSendTimeout(s, kSendTimeoutMs);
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
    if (socket != INVALID_SOCKET)
        return true;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (ready_ == INVALID_SOCKET)
            return false;
        socket = ready_;
        ready_ = INVALID_SOCKET;
    }
    // A new stream on every connection: stream start first, Timestamps from 0.
    client.Open(socket);
    return true;
}

void CPushSink::Fail(int error)
{
    Report(CErrorHandler::kSystemError, error);
    CloseSocket(socket);
    socket = INVALID_SOCKET;
    client.socket = INVALID_SOCKET;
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

int CPushSink::SendVideo(const uint8_t* frame, int n, int keyFrame)
{
    CFlvEngine* writer = params->flvEngine;
    if (writer && LinkUp() && !writer->SendVideo(&client, frame, n, keyFrame))
        Fail(client.sendError);
    return 0;
}

int CPushSink::SendAudio(const uint8_t* frame, int n)
{
    CFlvEngine* writer = params->flvEngine;
    if (writer && LinkUp() && !writer->SendAudio(&client, frame, n))
        Fail(client.sendError);
    return 0;
}

int CPushSink::SendTag()
{
    CFlvFile* file = params->flvFile;
    if (!file)
        return -1;
    if (!LinkUp())
        return 0;
    // The relay server takes the first bytes of every connection as the stream head.
    if (client.needsStart || !file->headerSent) {
        client.needsStart = 0;
        file->headerSent = 1;
        if (!SendFileHead(file, socket)) {
            Fail(LastSocketError());
            return 0;
        }
    }
    if (!SendFileTag(file, socket))
        Fail(LastSocketError());
    return 0;
}
