#include "pullsink.h"

#include "errorhandler.h"
#include "filerelay.h"
#include "flvengine.h"
#include "flvfile.h"
#include "platform/clock.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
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

CPullSink::CPullSink(StreamParams* record) : params(record), listener(INVALID_SOCKET), address{}
{
    StoreShared(params->status, 0);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(params->port & 0xFFFF));
    address.sin_addr.s_addr = inet_addr(params->host);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == INVALID_SOCKET) {
        Report(CErrorHandler::kSystemError, LastSocketError());
        return;
    }
    int listening = Listen();
    StoreShared(params->status, listening);
    if (!listening)
        Report(CErrorHandler::kSystemError, LastSocketError());
}

CPullSink::~CPullSink()
{
    // The owner stops first; this only makes sure the thread never outlives the object.
    Stop();
    monitor.Lock();
    while (!clients.empty()) {
        CClient* client = clients.front();
        client->Close();
        delete client;
        clients.erase(clients.begin());
    }
    monitor.Unlock();
}

int CPullSink::Listen()
{
    // A restart right after a stop must not fail on the old viewers' connections still winding down.
    SetReuseAddress(listener);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 0;
    return ::listen(listener, SOMAXCONN) == 0 ? 1 : 0;
}

void CPullSink::Start()
{
    CThread::Start(0);
}

void CPullSink::Stop()
{
    // shutdown wakes an accept that waits (a close alone does not on Linux) and makes every later one
    // fail at once; the descriptor is closed only when no thread can use it any more.
    ShutdownSocket(listener);
    SignalStop();
    WaitFor(30000);
    if (listener != INVALID_SOCKET) {
        ::CloseSocket(listener);
        listener = INVALID_SOCKET;
    }
}

void CPullSink::Run()
{
    while (!StopRequested(1000)) {
        SOCKET s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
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
    CClient* client = DrainRequest(s) ? new (std::nothrow) CClient : nullptr;
    if (!client) {
        CloseSocket(s);
        return;
    }
    CMonitorLock lock(monitor);
    client->Open(s);
    clients.push_back(client);
    StoreShared(params->clientCount, static_cast<int32_t>(clients.size()));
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
            ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
            return true;
        }
    }
    return false;
}

void CPullSink::CloseSocket(SOCKET s)
{
    ::CloseSocket(s);
}

void CPullSink::Report(int kind, intptr_t value)
{
    ForwardSinkReport(params, kind, value);
}

void CPullSink::DropClient(size_t index)
{
    CClient* client = clients[index];
    client->Close();
    delete client;
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
    StoreShared(params->clientCount, static_cast<int32_t>(clients.size()));
}

int CPullSink::SendVideo(const uint8_t* frame, int n, int keyFrame)
{
    CMonitorLock lock(monitor);
    CFlvEngine* writer = params->flvEngine;
    if (!writer)
        return 0;
    SendToEach([&](CClient* client) { return writer->SendVideo(client, frame, n, keyFrame); });
    return 0;
}

int CPullSink::SendAudio(const uint8_t* frame, int n)
{
    CMonitorLock lock(monitor);
    CFlvEngine* writer = params->flvEngine;
    if (!writer)
        return 0;
    SendToEach([&](CClient* client) { return writer->SendAudio(client, frame, n); });
    return 0;
}

int CPullSink::SendTag()
{
    CFlvFile* file = params->flvFile;
    if (!file)
        return -1;
    CMonitorLock lock(monitor);
    SendToEach([&](CClient* client) {
        if (client->needsStart) {
            client->needsStart = 0;
            // A head that did not go out whole leaves nothing a viewer could read after it.
            if (!SendFileHead(file, client->socket))
                return 0;
        }
        return SendFileTagAt(file, client->socket, client->ElapsedMs());
    });
    return 0;
}
