#include "server.h"

#include "clients.h"
#include "console.h"
#include "gateway.h"
#include "relayport.h"

#include <new>
#include <string>

namespace {

const char kErrorLabel[] = "Server error: ";

}  // namespace

CServer::CServer(RelaySettings* settings) : settings(settings)
{
    listener = OpenRelayPort(settings, settings->httpPort, "Server:  http://", kErrorLabel);
}

CServer::~CServer()
{
    SignalStop();
    CloseListener();
    StopAndJoin();
    CloseSocket(listener);
}

void CServer::CloseListener()
{
    // Shut down, not closed: a blocked accept returns, and the descriptor cannot be reused under it.
    // A head send in progress is ended by the viewer list (CClients::StopSending).
    ShutdownSocket(listener);
}

void CServer::ReportError()
{
    ConsoleError(kErrorLabel, LastSocketError());
}

void CServer::Run()
{
    while (!StopRequested(0)) {
        SOCKET s = AcceptTcp(listener, &peerAddress);
        if (s == INVALID_SOCKET) {
            // A short pause, so that a lasting failure (no descriptors left) does not spin.
            StopRequested(10);
            continue;
        }
        CClients* clients = settings->clients;
        if (!clients) {
            CloseSocket(s);
            continue;
        }
        clients->Count(viewerCount);
        if (viewerCount >= settings->maxConnections) {
            ConsoleEvent(DottedAddress(peerAddress) + " is closed. (To many connections!)");
            CloseSocket(s);
            continue;
        }
        CClient* client = new (std::nothrow) CClient(s, peerAddress);
        if (!client) {
            CloseSocket(s);
            continue;
        }
        CGateway* gateway = settings->gateway;
        clients->Add(client, [gateway] { return gateway ? gateway->HeadBlocks() : StreamHead(); });
        clients->Count(viewerCount);
        ConsoleEvent(std::to_string(viewerCount) + " active connection(s).");
    }
}
