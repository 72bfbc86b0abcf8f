#include "pushsink.h"

#include "errorhandler.h"
#include "filerelay.h"
#include "flvengine.h"
#include "flvfile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

CPushSink::CPushSink(StreamParams* record) : params(record), socket(INVALID_SOCKET), address{}
{
}

CPushSink::~CPushSink() = default;

void CPushSink::Start()
{
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(params->port & 0xFFFF));
    int lookupError = 0;
    address.sin_addr.s_addr = Resolve(params->host, &lookupError);
    if (lookupError != 0) {
        StoreShared(params->pushConnected, 0);
        Report(CErrorHandler::kSystemError, lookupError);
        Stop();
        return;
    }
    socket = ConnectTcp(address.sin_addr.s_addr, ntohs(address.sin_port), kPushConnectTimeoutMs);
    StoreShared(params->pushConnected, socket != INVALID_SOCKET ? 1 : 0);
    if (socket == INVALID_SOCKET) {
        Report(CErrorHandler::kSystemError, LastSocketError());
        Stop();
        return;
    }
    SetSendTimeout(socket, kSendTimeoutMs);
    Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(u""));
    client.Open(socket);
}

uint32_t CPushSink::Resolve(const char* host, int* lookupError)
{
    *lookupError = 0;
    in_addr_t dotted = inet_addr(host);
    if (dotted != INADDR_NONE)
        return dotted;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || !found) {
        // The lookup's own text tells the user more than a failed connect to 255.255.255.255.
        *lookupError = rc != 0 ? rc : EAI_NONAME;
        if (found)
            freeaddrinfo(found);
        return INADDR_NONE;
    }
    uint32_t address4 = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address4;
}

void CPushSink::Stop()
{
    ::CloseSocket(socket);
    socket = INVALID_SOCKET;
    StoreShared(params->pushConnected, 0);
}

void CPushSink::Report(int kind, intptr_t value)
{
    ForwardSinkReport(params, kind, value);
}

void CPushSink::Fail(int error)
{
    Report(CErrorHandler::kSystemError, error);
    Stop();
}

int CPushSink::SendVideo(const uint8_t* frame, int n, int keyFrame)
{
    if (!LoadShared(params->pushConnected)) {
        Start();
        return 0;
    }
    CFlvEngine* writer = params->flvEngine;
    if (writer && !writer->SendVideo(&client, frame, n, keyFrame))
        Fail(client.sendError);
    return 0;
}

int CPushSink::SendAudio(const uint8_t* frame, int n)
{
    if (!LoadShared(params->pushConnected)) {
        Start();
        return 0;
    }
    CFlvEngine* writer = params->flvEngine;
    if (writer && !writer->SendAudio(&client, frame, n))
        Fail(client.sendError);
    return 0;
}

int CPushSink::SendTag()
{
    CFlvFile* file = params->flvFile;
    if (!file)
        return -1;
    // Like the frame paths: the tag that finds the link down makes one attempt and is dropped.
    if (!LoadShared(params->pushConnected)) {
        Start();
        return 0;
    }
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
