// Thin POSIX socket helpers: blocking sockets, every send without SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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
// What ReceiveAvailable returns when no byte has arrived yet.
constexpr long kNothingYet = -2;
// One receive that does not wait: the byte count, 0 at end of stream, kNothingYet, or -1 with errno
// set.
long ReceiveAvailable(SOCKET s, void* data, size_t n);

// Bounds for blocking sends and receives; 0 means no bound.
bool SetSendTimeout(SOCKET s, uint32_t ms);
bool SetReceiveTimeout(SOCKET s, uint32_t ms);
bool SetReuseAddress(SOCKET s);
bool SetNoDelay(SOCKET s);

// Ends only the sending side: the peer reads the end of the stream, and can still send.
void ShutdownSending(SOCKET s);
// shutdown of both directions, then close; nothing for an invalid socket.
void CloseSocket(SOCKET s);
// Wakes a thread blocked in accept/recv/send on s without releasing the descriptor.
void ShutdownSocket(SOCKET s);

// Closes s with a reset: bytes still unsent are thrown away at once instead of being kept in the
// kernel for a peer that does not read them.
void AbortSocket(SOCKET s);

// The errno of the last failed socket call.
int LastSocketError();
// The error the connection has met and not yet told (SO_ERROR, which this clears); 0 when none.
int PendingSocketError(SOCKET s);
// Whether the peer has closed or reset the connection (its end of stream has arrived).
bool PeerClosed(SOCKET s);

// The longest listen queue the system allows.
constexpr int kMaxListenBacklog = 0x7fffffff;

// A TCP listener on an IPv4 address (dotted text; empty or null means any); INVALID_SOCKET on failure
// with errno set (EADDRNOTAVAIL for text that is no dotted address). port 0 picks a free port;
// BoundPort tells which.
SOCKET ListenTcp(const char* address, uint16_t port, int backlog);
// Every connection a server watches, idle ones included, is a descriptor: programs that serve raise
// their own limit to as many as the system lets them have (the soft limit up to the hard one).
void RaiseDescriptorLimit();
uint16_t BoundPort(SOCKET s);
// Takes a pending connection of a listener (waiting for one unless the listener is non-blocking);
// the peer's IPv4 address in network byte order goes to peerAddress when it is not null.
// INVALID_SOCKET on failure with errno set.
SOCKET AcceptTcp(SOCKET listener, uint32_t* peerAddress = nullptr);
// Connects to host:port, waiting at most timeoutMs; INVALID_SOCKET on failure with errno set.
// cancelled, when given, is asked a few times a second and ends the wait early (errno ECANCELED).
SOCKET ConnectTcp(uint32_t addressNetworkOrder, uint16_t port, uint32_t timeoutMs,
                  const std::function<bool()>& cancelled = nullptr);
// The IPv4 address of host, given as dotted text or a name, into *addressNetworkOrder: 0, or the
// lookup's error code (EAI_*, a negative number; EAI_CANCELED when cancelled() turned true first). A
// lookup left behind by a cancel finishes on its own and is freed by a later call; until then the
// library holding this code stays loaded, whatever unloads it.
int ResolveIpv4(const char* host, uint32_t* addressNetworkOrder, const std::function<bool()>& cancelled);
// The dotted form of an IPv4 address in network byte order.
std::string DottedAddress(uint32_t addressNetworkOrder);
// Waits until s is readable (or has a pending connection); false on time-out or error.
bool WaitReadable(SOCKET s, uint32_t timeoutMs);
// A wait time that never runs out.
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;
// One socket of WaitSockets: woken by data, a pending connection or the end (forData), or only by its
// shutdown or an error; ready tells whether it woke the wait.
struct SocketWait {
    SOCKET socket;
    bool forData;
    bool ready;
};
// Waits up to timeoutMs (or kNoTimeLimit) until one of count sockets is ready; the number ready, 0 on
// time-out, -1 on error.
int WaitSockets(SocketWait* waits, size_t count, uint32_t timeoutMs);
