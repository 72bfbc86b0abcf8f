// Thin POSIX socket helpers: blocking sockets, every send without SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// One send call (retried only when a signal interrupted it); the byte count or -1 with errno set.
long SendSome(SOCKET s, const void* data, size_t n);
// One send call that must take all n bytes; false otherwise. A send time-out (EAGAIN, or a short
// count when part of the bytes went out before it) leaves errno ETIMEDOUT.
bool SendWhole(SOCKET s, const void* data, size_t n);
// Sends everything, looping over partial sends; false when the connection failed or timed out.
bool SendAll(SOCKET s, const void* data, size_t n);
// One receive call (retried on EINTR); the byte count, 0 at end of stream, -1 with errno set.
long ReceiveSome(SOCKET s, void* data, size_t n);
// What has arrived, up to n bytes, without waiting; as ReceiveSome, -1 with EAGAIN when nothing has.
long ReceiveAvailable(SOCKET s, void* data, size_t n);

// Bounds for blocking sends and receives; 0 means no bound.
bool SetSendTimeout(SOCKET s, uint32_t ms);
bool SetReceiveTimeout(SOCKET s, uint32_t ms);
bool SetReuseAddress(SOCKET s);
bool SetNoDelay(SOCKET s);

// shutdown of both directions, then close; nothing for an invalid socket.
void CloseSocket(SOCKET s);
// Wakes a thread blocked in accept/recv/send on s without releasing the descriptor.
void ShutdownSocket(SOCKET s);

// The errno of the last failed socket call.
int LastSocketError();

// The longest listen queue the system allows.
constexpr int kMaxListenBacklog = 0x7fffffff;

// A TCP listener on an IPv4 address (dotted text; empty or null means any); INVALID_SOCKET on failure
// with errno set. port 0 picks a free port; BoundPort tells which.
SOCKET ListenTcp(const char* address, uint16_t port, int backlog);
uint16_t BoundPort(SOCKET s);
// The next connection of a listener, without its peer's address; INVALID_SOCKET with errno set.
SOCKET AcceptTcp(SOCKET listener);
// Connects to host:port, waiting at most timeoutMs; INVALID_SOCKET on failure with errno set.
// cancelled, when given, is asked a few times a second and ends the wait early (errno ECANCELED).
SOCKET ConnectTcp(uint32_t addressNetworkOrder, uint16_t port, uint32_t timeoutMs,
                  const std::function<bool()>& cancelled = nullptr);
// The IPv4 address of host, given as dotted text or a name, into *addressNetworkOrder: 0, or the
// lookup's error code (EAI_*, a negative number; EAI_CANCELED when cancelled() turned true first). A
// lookup left behind by a cancel finishes on its own and is freed by a later call.
int ResolveIpv4(const char* host, uint32_t* addressNetworkOrder, const std::function<bool()>& cancelled);
// Waits until s is readable (or has a pending connection); false on time-out or error.
bool WaitReadable(SOCKET s, uint32_t timeoutMs);
