// The engine's network output: the pull server or the push connection.
#pragma once

#include "thread.h"

#include <cstdint>

class CNetworkSink {
public:
    CNetworkSink();
    virtual ~CNetworkSink();
    CNetworkSink(const CNetworkSink&) = delete;
    CNetworkSink& operator=(const CNetworkSink&) = delete;

    // One encoded frame (n > 0) to every receiver, whose content was made at atUs (the monotonic
    // clock, see timeline.h); the result is not used.
    virtual int SendVideo(const uint8_t* frame, int n, int keyFrame, int64_t atUs) = 0;
    virtual int SendAudio(const uint8_t* frame, int n, int64_t atUs) = 0;
    // Relays the current tag of StreamParams::flvFile.
    virtual int SendTag() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;

    // The sink lock; only the pull sink takes it.
    CMonitor monitor;
};
