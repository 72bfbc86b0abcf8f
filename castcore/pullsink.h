// The pull server: viewers connect over HTTP and each gets the live stream from its own start.
#pragma once

#include "client.h"
#include "fanout.h"
#include "networksink.h"
#include "streamparams.h"
#include "thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A connection's request is waited for at most this long before it is listed all the same. Real
// players send their request at once.
constexpr uint32_t kRequestTimeoutMs = 2000;

// The response head every accepted viewer gets before its stream. The player page is served from
// another port, so browsers need the stream to allow any origin.
extern const char PullHttpHeader[];
extern const int PullHttpHeaderSize;

class CFlvEngine;

class CPullSink : public CThread, public CNetworkSink {
public:
    // Binds and listens; StreamParams::status = 1 when listening, else 0 and the error is shown. An
    // empty host (which would mean every address) and port 0 (a port nobody is told) are refused.
    explicit CPullSink(StreamParams* params);
    ~CPullSink() override;

    int SendVideo(const uint8_t* frame, int n, int keyFrame, int64_t atUs) override;
    int SendAudio(const uint8_t* frame, int n, int64_t atUs) override;
    int SendTag() override;
    // Starts the accept thread (also when listening failed) and the request thread.
    void Start() override;
    // Ends both threads and closes the connections whose request was still awaited; viewers stay
    // until the destructor.
    void Stop() override;

    // Calls fn for every viewer's receiver record, under monitor.
    void ForEachClient(const std::function<void(CClient&)>& fn);

    StreamParams* params;
    SOCKET listener;

protected:
    void Run() override;

private:
    // The socket and its first listening error, or INVALID_SOCKET with the error reported.
    SOCKET Listen();
    // Sends the response head and hands the connection to the request thread.
    void AcceptClient(SOCKET s);
    // The request thread: reads each waiting connection's request once (or gives up on it at its own
    // limit) and lists the viewer, so that a silent connection never holds up the accept thread.
    void ReadRequests();
    void AddViewer(SOCKET s);
    void Report(int kind, intptr_t value);
    // clientCount = the number of viewers now.
    void PublishCount();
    // The stream start (head, sequence headers) for the viewers that joined since the last frame;
    // the caller holds monitor.
    void QueueStarts(CFlvEngine* writer);

    // One viewer: its receiver record (clock, needs-start, key frame wait) and its queue.
    struct Viewer : fan::Viewer {
        explicit Viewer(SOCKET s) : fan::Viewer(s) { client.Open(s); }
        ~Viewer() override { client.Close(); }
        CClient client;
    };

    // The viewers; they are written by its sender threads, so no viewer can hold up the encoding
    // thread or another viewer.
    fan::FanOut fan_;
    bool startsWaiting_ = false;  // a viewer was added since the last frame; guarded by monitor
    // The relayed file's latest AAC and AVC sequence headers: a viewer that joins after they went by
    // gets them right after the file's head, or it could decode nothing. Guarded by monitor.
    fan::BlockRef fileAudioConfig_;
    fan::BlockRef fileVideoConfig_;
    std::mutex countLock_;

    // A connection whose request has not come yet.
    struct Awaited {
        SOCKET socket;
        int64_t deadlineMs;
    };
    std::thread requestThread_;
    std::mutex awaitedLock_;
    std::condition_variable awaitedAdded_;
    std::vector<Awaited> handedOver_;  // guarded by awaitedLock_, taken over by the request thread
    bool requestsStop_ = false;        // guarded by awaitedLock_
    // Connections waiting for their request: they count toward StreamParams::maxClients.
    std::atomic<int32_t> awaitedCount_{0};
};
