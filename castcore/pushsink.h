// The push connection: the live stream written to the relay server over one outgoing TCP connection.
#pragma once

#include "client.h"
#include "fanout.h"
#include "networksink.h"
#include "streamparams.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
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

    // The tag is queued for the link and the call returns: a sender thread writes it, so no delivery
    // ever waits for the relay. While the link is down the delivery is dropped at once; the connector
    // works on the link.
    int SendVideo(const uint8_t* frame, int n, int keyFrame, int64_t atUs) override;
    int SendAudio(const uint8_t* frame, int n, int64_t atUs) override;
    // The reader's head first on every connection, then its current tag with the file's Timestamp.
    int SendTag() override;
    // Starts the sender and the connector thread, which looks the host up and connects off the
    // delivering threads; StreamParams::pushConnected tells when the link is up. A relay that takes
    // nothing for kSendTimeoutMs, or closes, is dropped with the system's text in the status line and
    // the connector makes a new link.
    void Start() override;
    // Ends the connector and the sender, whatever they were waiting for, and closes the connection;
    // pushConnected 0.
    void Stop() override;

    StreamParams* params;
    // The link's receiver record: its clock, needs-start and key frame wait; opened again on every
    // new link. Touched only by the delivering threads (engine lock).
    CClient client;

private:
    class Link;
    // Up to a stream start and one tag, queued for the link in one go.
    struct Pieces;

    // Whether a link is up for this delivery; takes up a connection the connector has made.
    bool LinkUp();
    void Queue(const Pieces& pieces);
    // The stream start when the link still needs it: head, a fresh key frame asked of the engine,
    // the sequence headers.
    void AddStart(Pieces& pieces);
    // The link is gone (error: why): reported, pushConnected 0, and the connector asked for a new one.
    void LinkLost(int error);
    void Report(int kind, intptr_t value);
    void RunConnector();
    // One lookup and connect; the connection, or INVALID_SOCKET once the failure is reported.
    SOCKET Connect();
    // The host as dotted IPv4 text or a name into *address; 0, or the lookup's error (negative).
    int Resolve(const char* host, uint32_t* address);

    // The link's sender: one viewer at most, with the fan-out's bounded backlog and its drop of a
    // viewer whose oldest unsent byte is older than the send limit.
    std::unique_ptr<fan::FanOut> fan_;
    bool linked_ = false;               // a link was added and not yet found gone; delivering threads
    std::atomic<int> droppedError_{0};  // why the sender let the link go, told by the link itself
    std::thread connector_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    // Guarded by lock_.
    bool wanted_ = false;            // the link is down: the connector is to connect
    SOCKET ready_ = INVALID_SOCKET;  // made by the connector, not yet taken by a delivery
};
