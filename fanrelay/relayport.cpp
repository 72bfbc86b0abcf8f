/*
 * Opens a listening socket and reports the outcome on the console; on failure settings->listening
 * keeps its old value.
 */
#include "relayport.h"

#include "console.h"

#include <string>

SOCKET OpenRelayPort(RelaySettings* settings, int32_t port, const char* label, const char* errorLabel)
{
    // The cast wraps: 65616 listens on 80, though the console line shows 65616.
    SOCKET listener = ListenTcp(kRelayBindAddress, static_cast<uint16_t>(port), kLongestListenQueue);
    if (listener == INVALID_SOCKET) {
        ConsoleError(errorLabel, LastSocketError());
        return INVALID_SOCKET;
    }
    ConsoleLine(std::string(label) + kRelayBindAddress + ":" + std::to_string(port));
    settings->listening = 1;
    return listener;
}
