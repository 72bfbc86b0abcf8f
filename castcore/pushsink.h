// The push connection: the live stream written to the relay server over one outgoing TCP connection.
#pragma once

#include "client.h"
#include "networksink.h"
#include "streamparams.h"

#include <netinet/in.h>

#include <cstdint>

// One connect attempt waits at most this long. Attempts run on the delivering thread under the engine
// lock (and the first on the GUI thread), so a relay that is down must not hold them for the
// system's own connect time-out of minutes; a relay that answers at all answers well within it.
constexpr uint32_t kPushConnectTimeoutMs = 2000;

class CPushSink : public CNetworkSink {
public:
    // No network activity yet.
    explicit CPushSink(StreamParams* params);
    ~CPushSink() override;

    // While the link is down: one connect attempt, and the delivery is dropped.
    int SendVideo(const uint8_t* frame, int n, int keyFrame) override;
    int SendAudio(const uint8_t* frame, int n) override;
    // The reader's head first on every connection, then its current tag with the file's Timestamp.
    int SendTag() override;
    // One connect attempt; StreamParams::pushConnected tells the outcome.
    void Start() override;
    // Closes the connection; pushConnected 0.
    void Stop() override;

    StreamParams* params;
    CClient client;
    SOCKET socket;
    sockaddr_in address;

private:
    // The host as dotted IPv4 text or a name; INADDR_NONE when it does not resolve, with the lookup's
    // error code (negative) in *lookupError.
    uint32_t Resolve(const char* host, int* lookupError);
    void Report(int kind, intptr_t value);
    void Fail(int error);
};
