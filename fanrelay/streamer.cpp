#include "streamer.h"

#include "cache.h"
#include "clients.h"
#include "console.h"
#include "gateway.h"
#include "server.h"

#include <new>
#include <string>

// The pump sleeps until a tag is queued; this only bounds how long a missed wake could keep it.
constexpr uint32_t kPumpIdleWakeMs = 1000;

CStreamer::CStreamer(RelaySettings* settings) : settings(settings)
{
    ConsoleLine("Maximum number of simultaneous connections: " + std::to_string(settings->maxConnections));

    settings->listening = 0;
    gateway = new (std::nothrow) CGateway(settings);
    settings->gateway = gateway;
    if (gateway && settings->listening)
        gateway->Start(0);

    settings->listening = 0;
    server = new (std::nothrow) CServer(settings);
    if (server && settings->listening)
        server->Start(0);

    ConsoleEvent("Running...");
}

CStreamer::~CStreamer()
{
    // The pump reads the gateway: it ends before the gateway goes.
    RequestStop();
    StopAndJoin();
    if (server) {
        server->SignalStop();
        server->CloseListener();
        server->WaitFor(kThreadStopWaitMs);
        delete server;
        server = nullptr;
    }
    if (gateway) {
        gateway->SignalStop();
        gateway->CloseListener();
        gateway->WaitFor(kThreadStopWaitMs);
        delete gateway;
        gateway = nullptr;
    }
}

void CStreamer::RequestStop()
{
    SignalStop();
    settings->cache->queued.Set();
}

void CStreamer::Run()
{
    const HeadSource currentHead = [this] { return gateway ? gateway->HeadBlocks() : StreamHead(); };
    CCache* cache = settings->cache;
    while (!StopRequested(0)) {
        if (!cache->queued.Wait(kPumpIdleWakeMs))
            continue;
        // Reset before emptying: a tag queued meanwhile goes out now or sets it again.
        cache->queued.Reset();
        cache->Flush(settings->clients, currentHead);
    }
}
