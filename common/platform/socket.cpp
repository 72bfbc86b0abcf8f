/*
 * Wraps IPv4 TCP sockets: listening, accepting and connecting, sending and receiving, name lookups
 * and waits. Failures mostly travel through errno, so functions that close a socket on a failure
 * path save errno around the close. Waits that a caller may cancel are cut into slices of
 * kCancelPollMs, with the cancel test between them. A cancelled name lookup may still be running
 * in the C library; its record then moves to a process-wide list, and a later ResolveIpv4 call
 * frees it.
 */
#include "socket.h"

#include "dynlib.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

long SendSome(SOCKET s, const void* data, size_t n)
{
    for (;;) {
        // MSG_NOSIGNAL turns a send on a closed connection into EPIPE instead of a SIGPIPE, which
        // by default ends the process.
        ssize_t sent = ::send(s, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        return static_cast<long>(sent);
    }
}

bool SendWhole(SOCKET s, const void* data, size_t n)
{
    long sent = SendSome(s, data, n);
    if (sent == static_cast<long>(n))
        return true;
    // A short count is no error to the kernel and leaves errno without a reason, so one is set
    // here; other errors, such as ECONNRESET, keep theirs.
    if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        errno = ETIMEDOUT;
    return false;
}

// A send time-out bounds each send call and not the whole loop, so a peer that reads slowly but
// steadily can hold the caller for longer than that.
bool SendAll(SOCKET s, const void* data, size_t n)
{
    auto p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        long sent = SendSome(s, p, n);
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

long ReceiveSome(SOCKET s, void* data, size_t n)
{
    for (;;) {
        ssize_t got = ::recv(s, data, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        return static_cast<long>(got);
    }
}

long ReceiveAvailable(SOCKET s, void* data, size_t n)
{
    for (;;) {
        // MSG_DONTWAIT holds for this call alone; the socket's own mode is left as it is.
        ssize_t got = ::recv(s, data, n, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return kNothingYet;
        return static_cast<long>(got);
    }
}

static bool SetTimeout(SOCKET s, int option, uint32_t ms)
{
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below one million.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool SetSendTimeout(SOCKET s, uint32_t ms) { return SetTimeout(s, SO_SNDTIMEO, ms); }
bool SetReceiveTimeout(SOCKET s, uint32_t ms) { return SetTimeout(s, SO_RCVTIMEO, ms); }

bool SetReuseAddress(SOCKET s)
{
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool SetNoDelay(SOCKET s)
{
    int on = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void ShutdownSending(SOCKET s)
{
    if (s != INVALID_SOCKET)
        ::shutdown(s, SHUT_WR);
}

// shutdown ends the connection for duplicated descriptors too and wakes threads blocked on it;
// close alone would only give up this one descriptor.
void CloseSocket(SOCKET s)
{
    if (s == INVALID_SOCKET)
        return;
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

void ShutdownSocket(SOCKET s)
{
    // The descriptor stays open so that its number cannot go to a new socket while another thread
    // still uses it; the owner still has to close it.
    if (s != INVALID_SOCKET)
        ::shutdown(s, SHUT_RDWR);
}

void AbortSocket(SOCKET s)
{
    if (s == INVALID_SOCKET)
        return;
    // Linger on with zero seconds makes close send a reset and drop the unsent bytes. No shutdown
    // comes first, as that would begin an orderly close.
    linger now{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(s);
}

int LastSocketError()
{
    return errno;
}

int PendingSocketError(SOCKET s)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return error;
}

bool PeerClosed(SOCKET s)
{
    // POLLRDHUP shows the peer's end of stream even while unread data is queued before it, and
    // takes none of that data.
    pollfd pfd{s, POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

SOCKET ListenTcp(const char* address, uint16_t port, int backlog)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Text that is no dotted address must not become 255.255.255.255, where Linux lets a listener
    // bind and nobody reaches it.
    if (address && *address && inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        // inet_pton sets no errno for malformed text.
        errno = EADDRNOTAVAIL;
        return INVALID_SOCKET;
    }
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return INVALID_SOCKET;
    // Has to come before bind: it lets a restarted server take a port whose old connections are
    // still in TIME_WAIT.
    SetReuseAddress(s);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0) {
        int saved = errno;
        ::close(s);
        errno = saved;
        return INVALID_SOCKET;
    }
    return s;
}

void RaiseDescriptorLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

uint16_t BoundPort(SOCKET s)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

namespace {

// How often a cancellable wait looks at its cancel test.
constexpr int kCancelPollMs = 50;

// Polls one descriptor for events, at most timeoutMs, in slices so that cancelled can end it; the
// poll result (0 on time-out), or -1 with errno ECANCELED.
int PollCancellable(pollfd& pfd, uint32_t timeoutMs, const std::function<bool()>& cancelled)
{
    int64_t left = timeoutMs;
    for (;;) {
        // For 120 ms with a cancel test the slices are 50, 50 and 20; without one, a single poll
        // covers the whole time.
        int slice = cancelled ? static_cast<int>(std::min<int64_t>(left, kCancelPollMs)) : static_cast<int>(left);
        int ready = ::poll(&pfd, 1, slice);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 0)
            return ready;
        left -= slice;
        // The time limit is looked at before the cancel test, so a cancel during the last slice is
        // reported as a time-out.
        if (left <= 0)
            return 0;
        if (cancelled && cancelled()) {
            errno = ECANCELED;
            return -1;
        }
    }
}

}  // namespace

SOCKET AcceptTcp(SOCKET listener, uint32_t* peerAddress)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    SOCKET s = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (s < 0)
        return INVALID_SOCKET;
    if (peerAddress)
        *peerAddress = addr.sin_family == AF_INET ? addr.sin_addr.s_addr : 0;
    return s;
}

SOCKET ConnectTcp(uint32_t addressNetworkOrder, uint16_t port, uint32_t timeoutMs,
                  const std::function<bool()>& cancelled)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return INVALID_SOCKET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = addressNetworkOrder;
    // Connect without blocking so that the wait is bounded, then go back to a blocking socket.
    int flags = fcntl(s, F_GETFL, 0);
    fcntl(s, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd pfd{s, POLLOUT, 0};
        int ready = PollCancellable(pfd, timeoutMs, cancelled);
        if (ready <= 0) {
            int saved = ready == 0 ? ETIMEDOUT : errno;
            ::close(s);
            errno = saved;
            return INVALID_SOCKET;
        }
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
        rc = error ? -1 : 0;
        if (error)
            errno = error;
    }
    if (rc != 0) {
        int saved = errno;
        ::close(s);
        errno = saved;
        return INVALID_SOCKET;
    }
    fcntl(s, F_SETFL, flags);
    return s;
}

std::string DottedAddress(uint32_t addressNetworkOrder)
{
    in_addr address{};
    address.s_addr = addressNetworkOrder;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool WaitReadable(SOCKET s, uint32_t timeoutMs)
{
    pollfd pfd{s, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, static_cast<int>(timeoutMs));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

namespace {

// A name lookup running on the C library's own threads. Its record must outlive the lookup, so one
// that its caller gave up on is kept until it has finished.
struct Lookup {
    // request points at host's characters and at hints, so a record stays at one heap address
    // while its lookup runs; only the unique_ptr to it moves.
    std::string host;
    addrinfo hints{};
    gaicb request{};
};

// The lookups given up on. The C library writes a lookup's result into its record whenever it ends,
// also after the library holding this code was to be unloaded, or while the process exits: the list
// is never destroyed, and giving up a lookup pins the library (see Abandon).
std::mutex& AbandonedLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<std::unique_ptr<Lookup>>& Abandoned()
{
    static auto* lookups = new std::vector<std::unique_ptr<Lookup>>;
    return *lookups;
}

void Abandon(std::unique_ptr<Lookup> lookup)
{
    // The list lives in this library's memory: unloading it would free the record under the lookup.
    PinModuleOf(reinterpret_cast<const void*>(&Abandon));
    std::lock_guard<std::mutex> hold(AbandonedLock());
    Abandoned().push_back(std::move(lookup));
}

void FreeFinishedLookups()
{
    std::lock_guard<std::mutex> hold(AbandonedLock());
    auto& abandoned = Abandoned();
    for (size_t i = 0; i < abandoned.size();) {
        Lookup& lookup = *abandoned[i];
        // The C library is still using this record, so neither it nor its result may be freed yet.
        if (gai_error(&lookup.request) == EAI_INPROGRESS) {
            ++i;
            continue;
        }
        if (lookup.request.ar_result)
            freeaddrinfo(lookup.request.ar_result);
        // The last entry fills the gap, and i stays put so that it is looked at next; the list's
        // order does not matter.
        abandoned[i] = std::move(abandoned.back());
        abandoned.pop_back();
    }
}

}  // namespace

int ResolveIpv4(const char* host, uint32_t* addressNetworkOrder, const std::function<bool()>& cancelled)
{
    in_addr_t dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        *addressNetworkOrder = dotted;
        return 0;
    }
    FreeFinishedLookups();
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[] = {&lookup->request};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0)
        return rc;
    for (;;) {
        timespec slice{0, kCancelPollMs * 1000000L};
        // Returns early when the lookup ends; otherwise the loop comes round about every 50 ms to
        // ask cancelled.
        gai_suspend(list, 1, &slice);
        rc = gai_error(&lookup->request);
        if (rc != EAI_INPROGRESS)
            break;
        if (cancelled && cancelled()) {
            // EAI_CANCELED means the lookup was withdrawn before it started, so the record is
            // freed on return. Otherwise the C library may still write into it, and Abandon takes
            // it over.
            if (gai_cancel(&lookup->request) != EAI_CANCELED)
                Abandon(std::move(lookup));
            return EAI_CANCELED;
        }
    }
    addrinfo* found = lookup->request.ar_result;
    if (rc == 0 && !found)
        rc = EAI_NONAME;
    if (rc == 0)
        *addressNetworkOrder = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    if (found)
        freeaddrinfo(found);
    return rc;
}

int WaitSockets(SocketWait* waits, size_t count, uint32_t timeoutMs)
{
    std::vector<pollfd> polled(count);
    // With no events asked for, poll still reports hang-ups and errors, which is all that a socket
    // without forData waits for.
    for (size_t i = 0; i < count; ++i)
        polled[i] = pollfd{waits[i].socket, static_cast<short>(waits[i].forData ? POLLIN : 0), 0};
    // poll takes a signed int and reads a negative time as no limit, so longer times are cut to
    // the largest int.
    int ms = timeoutMs == kNoTimeLimit ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
    int marked;
    do {
        marked = ::poll(polled.data(), polled.size(), ms);
    } while (marked < 0 && errno == EINTR);
    for (size_t i = 0; i < count; ++i)
        waits[i].ready = marked > 0 && polled[i].revents != 0;
    return marked;
}
