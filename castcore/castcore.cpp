// The streaming engine plug-in's entries: one engine per loaded module, published in
// StreamParams::engine.
#include "network.h"
#include "plugin.h"

#include <new>

CASTDECK_EXPORT void _Open(StreamParams* params)
{
    if (!params || params->engine)
        return;
    try {
        params->engine = new (std::nothrow) CNetwork(params);
    } catch (...) {
        params->engine = nullptr;
    }
}

CASTDECK_EXPORT void _Close(StreamParams* params)
{
    if (!params || !params->engine)
        return;
    delete params->engine;
    params->engine = nullptr;
}
