// The relay's three settings, its command line, and the program's static queue and viewer list.
#pragma once

#include <cstdint>

class CClients;
class CCache;
class CGateway;

// Both ports listen on every local IPv4 address, with as long a queue of pending connections as the
// system allows.
constexpr const char* kRelayBindAddress = "0.0.0.0";
constexpr int kLongestListenQueue = 0x7FFFFFFF;

struct RelaySettings {
    int32_t maxConnections;  // viewer limit; "-maxconns"
    int32_t gatePort;        // encoder gateway port; "-gate"; its low 16 bits are used
    int32_t httpPort;        // viewer port; "-port"; its low 16 bits are used
    int32_t listening;       // set by the gateway or server constructor once its socket listens
    CClients* clients;
    CCache* cache;
    CGateway* gateway;       // read by the viewer server (and the pump) to send the stream head
};

// The program's static objects, constructed in this order and destroyed in the reverse one: the
// viewer list goes first (its disconnect lines), then the queue.
extern RelaySettings relaySettings;
extern CCache relayCache;
extern CClients relayClients;

// Gate port 8088, viewer port 80, limit 100, and the static viewer list and queue.
void SetDefaults(RelaySettings* settings);
// "-gate", "-port" and "-maxconns", each taking the next argument as a signed decimal value.
void ParseArguments(RelaySettings* settings, int argc, const char* const* argv);
// The number the way the command line reads it: leading blanks, one sign, digits up to the first
// other character; no digits gives 0. Values beyond 32 bits are clamped.
int32_t ParseDecimal(const char* text);
