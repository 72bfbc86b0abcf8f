#include "clients.h"

#include "console.h"
#include "flvtag.h"
#include "gateway.h"
#include "platform/clock.h"

CClient::CClient(SOCKET socket, uint32_t address)
    : connectTime(MonotonicMs()), socket(socket), address(address)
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

CClients::~CClients()
{
    Clear();
}

CClients::SendResult CClients::SendHead(CClient* client, CGateway* gateway)
{
    if (!sending_.Enter(client->socket))
        return SendResult::Stopped;
    bool sent = gateway->SendHead(client->socket);
    sending_.Leave();
    if (sent)
        client->needsHead = false;
    return sent ? SendResult::Sent : SendResult::Failed;
}

CClients::SendResult CClients::SendTag(CClient* client, const uint8_t* data, int32_t length)
{
    if (!sending_.Enter(client->socket))
        return SendResult::Stopped;
    // One blocking send bounded by the send time-out: a short count means it timed out part way,
    // and the viewer's stream is torn from there on.
    long sent = SendSome(client->socket, data, static_cast<size_t>(length));
    sending_.Leave();
    return sent == length ? SendResult::Sent : SendResult::Failed;
}

void CClients::Add(CClient* client, CGateway* gateway)
{
    CMonitorLock hold(lock);
    // A head that cannot go out now goes out before the viewer's first tag; a viewer whose send
    // failed is dropped there.
    if (gateway)
        SendHead(client, gateway);
    viewers.push_back(client);
}

void CClients::Count(int32_t& count)
{
    CMonitorLock hold(lock);
    count = static_cast<int32_t>(viewers.size());
}

void CClients::Broadcast(uint8_t* data, int32_t length, CGateway* gateway)
{
    CMonitorLock hold(lock);
    TagKind kind = ClassifyTag(data, length);
    size_t kept = 0;
    for (size_t i = 0; i < viewers.size(); ++i) {
        CClient* client = viewers[i];
        SendResult result = SendResult::Sent;
        if (client->needsHead && gateway)
            result = SendHead(client, gateway);
        if (result == SendResult::Sent) {
            bool send = true;
            if (client->needsKeyFrame) {
                if (kind == TagKind::VideoKey)
                    client->needsKeyFrame = false;
                else if (kind == TagKind::VideoOther)
                    send = false;
            }
            if (send) {
                WriteTimestamp(data, static_cast<uint32_t>(client->ElapsedMs()));
                result = SendTag(client, data, length);
            }
        }
        if (result == SendResult::Failed)
            delete client;
        else
            viewers[kept++] = client;
    }
    viewers.resize(kept);
}

void CClients::Clear()
{
    CMonitorLock hold(lock);
    for (CClient* client : viewers)
        delete client;
    viewers.clear();
}

void CClients::StopSending()
{
    sending_.Interrupt();
}
