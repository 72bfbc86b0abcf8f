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
// A failed attempt is followed by the next one this much after it started, so a relay that is down
// costs a lookup and a connect a second. A link that drops is made again at once.
constexpr uint32_t kPushRetryMs = 1000;
// How often the connector looks at what the relay has acknowledged.
constexpr uint32_t kPushWatchMs = 200;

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
    // delivering threads; StreamParams::pushConnected tells when the link is up. About a second of
    // the stream may wait in the kernel. A relay whose kernel acknowledges nothing of what waits for
    // kSendTimeoutMs, one that falls that far behind the stream, or one that closes, is dropped with
    // the system's text in the status line, and the connector makes a new link at once. The link's
    // own texts are cleared when a link is up again; a connect never clears what others said.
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
    // The link is gone (error: why): pushConnected 0, reported, and the connector asked for a new one.
    void LinkLost(int error);
    // The link's destructor, on the sender thread: its socket is no longer watched; whether the watch
    // found it stalled.
    bool Unwatch(SOCKET s);
    void Report(int kind, intptr_t value);
    // The link's own error text, which the next link up clears.
    void ReportError(int error);
    void RunConnector();
    // One lookup and connect; the connection, or INVALID_SOCKET once the failure is reported.
    SOCKET Connect();
    // The host as dotted IPv4 text or a name into *address; 0, or the lookup's error (negative).
    int Resolve(const char* host, uint32_t* address);

    // The connector's look at the live link, every kPushWatchMs: bytes the relay's kernel takes are
    // its progress, whether or not the relay reads them (one that stops reading stops acknowledging
    // once its own buffer is full). Guarded by lock_.
    class LinkWatch {
    public:
        // The link on s is up: watched from now.
        void Begin(SOCKET s);
        // A link is watched and not yet given up.
        bool Active() const { return socket_ != INVALID_SOCKET && !stalled_; }
        // Shuts the link down once the relay has acknowledged nothing of what waits in the kernel for
        // kSendTimeoutMs; the sender then finds it shut and drops it.
        void Look();
        // The link on s is gone: no longer watched. Whether this watch shut it down.
        bool End(SOCKET s);

    private:
        SOCKET socket_ = INVALID_SOCKET;  // open until its link is deleted
        uint64_t acked_ = 0;              // what the relay had acknowledged at the last look
        int64_t progressMs_ = 0;          // when it last acknowledged something, or had nothing waiting
        bool stalled_ = false;
    };

    // The link's sender: one viewer at most, with the fan-out's bounded backlog and its drop of a
    // viewer whose oldest unsent byte is older than the send limit.
    std::unique_ptr<fan::FanOut> fan_;
    bool linked_ = false;               // a link was added and not yet found gone; delivering threads
    std::atomic<int> droppedError_{0};  // why the sender let the link go, told by the link itself
    std::thread connector_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> errorShown_{false};  // the status line shows the link's own error text
    // Guarded by lock_.
    bool wanted_ = false;            // the link is down: the connector is to connect
    SOCKET ready_ = INVALID_SOCKET;  // made by the connector, not yet taken by a delivery
    int64_t nextAttempt_ = 0;        // MonotonicMs before which the connector does not connect
    LinkWatch watch_;
};
