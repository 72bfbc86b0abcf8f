// A socket that one thread blocks on and another may have to wake: the stopper shuts it down, which
// ends a blocked send or receive at once without freeing the descriptor under the blocked call.
#pragma once

#include "platform/socket.h"

#include <mutex>

class CBlockingCall {
public:
    // Before blocking on s; false once Interrupt has been called (the call must not be made).
    bool Enter(SOCKET s)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (interrupted_)
            return false;
        socket_ = s;
        return true;
    }
    // After the call, before the socket may be closed.
    void Leave()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        socket_ = INVALID_SOCKET;
    }
    // Ends the call in progress, and refuses every later one.
    void Interrupt()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        interrupted_ = true;
        ShutdownSocket(socket_);
    }
    bool Interrupted()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return interrupted_;
    }

private:
    std::mutex mutex_;
    SOCKET socket_ = INVALID_SOCKET;
    bool interrupted_ = false;
};
