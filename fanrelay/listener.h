// The relay's two listening sockets are made the same way.
#pragma once

#include "platform/socket.h"

#include <netinet/in.h>

// Creates a TCP socket into listener and makes it listen on every local address at port (its low
// 16 bits), filling bindAddress. False on failure, with errno set; a socket that was created stays
// in listener for its owner to close.
bool OpenListener(SOCKET& listener, sockaddr_in& bindAddress, int port);
