#include "server.h"

#include "clients.h"
#include "console.h"
#include "listener.h"

#include <new>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

CServer::CServer(RelaySettings* settings) : settings(settings)
{
    if (!OpenListener(listener, bindAddress, settings->httpPort)) {
        ReportError();
        return;
    }
    ConsoleLine("Server:  http://" + DottedAddress(bindAddress.sin_addr.s_addr) + ":" +
                std::to_string(settings->httpPort));
    settings->listening = 1;
}

CServer::~CServer()
{
    if (listener != INVALID_SOCKET)
        ::close(listener);
}

void CServer::CloseListener()
{
    // Shut down, not closed: a blocked accept returns, and the descriptor cannot be reused under it.
    // A head send in progress is ended by the viewer list (CClients::StopSending).
    ShutdownSocket(listener);
}

void CServer::CloseSocket(SOCKET s)
{
    ::CloseSocket(s);
}

void CServer::ReportError()
{
    ConsoleError("Server error: ", LastSocketError());
}

void CServer::Run()
{
    while (!StopRequested(0)) {
        socklen_t length = sizeof peerAddress;
        SOCKET s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peerAddress), &length, SOCK_CLOEXEC);
        peerAddressLength = static_cast<int32_t>(length);
        if (s < 0) {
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
            ConsoleEvent(DottedAddress(peerAddress.sin_addr.s_addr) + " is closed. (To many connections!)");
            CloseSocket(s);
            continue;
        }
        CClient* client = new (std::nothrow) CClient(s, peerAddress.sin_addr.s_addr);
        if (!client) {
            CloseSocket(s);
            continue;
        }
        clients->Add(client, settings->gateway);
        clients->Count(viewerCount);
        ConsoleEvent(std::to_string(viewerCount) + " active connection(s).");
    }
}
