// The push connection: the live stream written to the relay server over one outgoing TCP connection.
#pragma once

#include "client.h"
#include "networksink.h"
#include "streamparams.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// One connect attempt waits at most this long; a relay that answers at all answers well within it.
constexpr uint32_t kPushConnectTimeoutMs = 2000;
// Attempts start at most this often, so a relay that is down costs a lookup and a connect a second.
constexpr uint32_t kPushRetryMs = 1000;

class CPushSink : public CNetworkSink {
public:
    // No network activity yet.
    explicit CPushSink(StreamParams* params);
    ~CPushSink() override;

    // While the link is down the delivery is dropped at once; the connector works on the link.
    int SendVideo(const uint8_t* frame, int n, int keyFrame) override;
    int SendAudio(const uint8_t* frame, int n) override;
    // The reader's head first on every connection, then its current tag with the file's Timestamp.
    int SendTag() override;
    // Starts the connector thread, which looks the host up and connects off the delivering threads;
    // StreamParams::pushConnected tells when the link is up.
    void Start() override;
    // Ends the connector, whatever it was waiting for, and closes the connection; pushConnected 0.
    void Stop() override;

    StreamParams* params;
    CClient client;
    // The connection the deliveries write to; touched only by the delivering threads (engine lock).
    SOCKET socket;

private:
    // Takes up a connection the connector has made; false while there is none.
    bool LinkUp();
    // A send failed: the connection goes and the connector is asked for a new one.
    void Fail(int error);
    void Report(int kind, intptr_t value);
    void RunConnector();
    // One lookup and connect; the connection, or INVALID_SOCKET once the failure is reported.
    SOCKET Connect();
    // The host as dotted IPv4 text or a name into *address; 0, or the lookup's error (negative).
    int Resolve(const char* host, uint32_t* address);

    std::thread connector_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    // Guarded by lock_.
    bool wanted_ = false;            // the link is down: the connector is to connect
    SOCKET ready_ = INVALID_SOCKET;  // made by the connector, not yet taken by a delivery
};
