// The relay's top object: builds the gateway and the viewer server, and pumps the queue.
#pragma once

#include "settings.h"
#include "thread.h"

class CServer;

class CStreamer : public CThread {
public:
    explicit CStreamer(RelaySettings* settings);
    // Stops and destroys the viewer server, then the gateway; the pump is stopped first (main stops it
    // before, within its wait).
    ~CStreamer() override;

    // Asks the pump to end, waking it if it waits for tags.
    void RequestStop();

    RelaySettings* settings;
    CGateway* gateway = nullptr;
    CServer* server = nullptr;

protected:
    void Run() override;
};
