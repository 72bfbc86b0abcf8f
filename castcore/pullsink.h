// The pull server: viewers connect over HTTP and each gets the live stream from its own start.
#pragma once

#include "client.h"
#include "networksink.h"
#include "streamparams.h"
#include "thread.h"

#include <netinet/in.h>

#include <cstdint>
#include <vector>

// The one request read waits at most this long, so a client that connects and says nothing holds the
// accept thread only briefly. Real players send their request at once.
constexpr uint32_t kRequestTimeoutMs = 2000;

// The response head every accepted viewer gets before its stream. The player page is served from
// another port, so browsers need the stream to allow any origin.
extern const char PullHttpHeader[];
extern const int PullHttpHeaderSize;

class CPullSink : public CThread, public CNetworkSink {
public:
    // Binds and listens; StreamParams::status = 1 when listening, else 0 and the error is shown.
    explicit CPullSink(StreamParams* params);
    ~CPullSink() override;

    int SendVideo(const uint8_t* frame, int n, int keyFrame) override;
    int SendAudio(const uint8_t* frame, int n) override;
    int SendTag() override;
    // Starts the accept thread (also when listening failed).
    void Start() override;
    // Ends the accept thread; viewers stay until the destructor.
    void Stop() override;

    StreamParams* params;
    std::vector<CClient*> clients;  // in connection order; guarded by monitor
    SOCKET listener;
    sockaddr_in address;

protected:
    void Run() override;

private:
    int Listen();
    void AcceptClient(SOCKET s);
    // The one request read, bounded; false when a stop came first.
    bool DrainRequest(SOCKET s);
    void CloseSocket(SOCKET s);
    void Report(int kind, intptr_t value);
    // Closes, deletes and unlists clients[index]; the caller holds monitor.
    void DropClient(size_t index);
    // Walks the viewers in connection order; one whose send returns 0 is dropped on the spot.
    // The caller holds monitor.
    template <typename SendFn>
    void SendToEach(SendFn send)
    {
        for (size_t i = 0; i < clients.size();) {
            if (send(clients[i]))
                ++i;
            else
                DropClient(i);
        }
    }
};
