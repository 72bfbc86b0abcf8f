// The player web server plug-in: its entry points and its one server.
#include "plugin.h"
#include "resources.h"
#include "webserver.h"

#include <new>

namespace {

// Where the server finds its assets: the tables linked into this module.
const PlayerResourceTable* moduleInstance = EmbeddedPlayerResources();
CWebServer* server = nullptr;

}  // namespace

CASTDECK_EXPORT void _Open(StreamParams* params)
{
    if (server || !params)
        return;
    server = new (std::nothrow) CWebServer(moduleInstance, params);
    if (server)
        server->Start(0);  // also when it does not listen: the thread then only waits for the stop
}

CASTDECK_EXPORT void _Close(StreamParams*)
{
    if (!server)
        return;
    server->SignalStop();
    server->CloseListener();
    server->WaitFor(kThreadStopWaitMs);
    delete server;
    server = nullptr;
}
