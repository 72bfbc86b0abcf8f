#include "listener.h"

#include <sys/socket.h>

bool OpenListener(SOCKET& listener, sockaddr_in& bindAddress, int port)
{
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(static_cast<uint16_t>(port));
    bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);

    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == INVALID_SOCKET)
        return false;
    // A restarted relay gets its port back while old connections linger in TIME_WAIT.
    SetReuseAddress(listener);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0 ||
        ::listen(listener, SOMAXCONN) != 0)
        return false;
    return true;
}
