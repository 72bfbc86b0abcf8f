// The relay's two listening ports, opened the one way: on every local IPv4 address, with as long a queue
// of pending connections as the system allows.
#pragma once

#include "platform/socket.h"
#include "settings.h"

#include <cstdint>

// Listens on the low 16 bits of port. On success writes the line label + bind address + ":" + port as
// configured, and sets settings->listening; on failure writes errorLabel + the system's text and
// returns INVALID_SOCKET.
SOCKET OpenRelayPort(RelaySettings* settings, int32_t port, const char* label, const char* errorLabel);
