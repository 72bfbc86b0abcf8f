#include "client.h"

#include "platform/clock.h"

#include <cerrno>

CClient::CClient()
    : connectTime(0), now(0), socket(INVALID_SOCKET), needsStart(0), needsKeyFrame(0), sendFailed(0), sendError(0)
{
}

void CClient::Open(SOCKET s)
{
    needsStart = 1;
    needsKeyFrame = 1;
    sendFailed = 0;
    sendError = 0;
    socket = s;
    connectTime = MonotonicUs();
}

void CClient::Close()
{
    if (socket != INVALID_SOCKET) {
        CloseSocket(socket);
        socket = INVALID_SOCKET;
    }
    connectTime = 0;
    needsStart = 0;
    needsKeyFrame = 0;
}

int CClient::Send(const uint8_t* bytes, int n)
{
    if (sendFailed)
        return 0;
    long sent = SendSome(socket, bytes, static_cast<size_t>(n));
    if (sent == n)
        return 1;
    sendFailed = 1;
    // A send time-out reads EAGAIN, or a short count when part of the bytes went out before it.
    if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        sendError = ETIMEDOUT;
    else
        sendError = errno;
    return 0;
}

int32_t CClient::ElapsedMs()
{
    now = MonotonicUs();
    int64_t elapsedUs = now - connectTime;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(elapsedUs / 1000)));
}
