#include "webserver.h"

#include "errorhandler.h"
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const char kPlayerOkHeader[] =
    "HTTP/1.1 200 OK\r\n"
    "Date : %s GMT\r\n"
    "Server: Norvane Embedeed WEB Server\r\n"
    "Content-Location: %s\r\n"
    "Cache-Control: nocache\r\n"
    "Accept-Ranges: bytes\r\n"
    "Content-Length: %u\r\n"
    "Connection: close\r\n"
    "Content-Type: %s\r\n"
    "Content-Language: en\r\n"
    "\r\n";

const char kPlayerNotFoundHeader[] =
    "HTTP/1.1 404 NotFound\r\n"
    "Date : %s GMT\r\n"
    "Server: Norvane Embedeed WEB Server\r\n"
    "Connection: close\r\n"
    "\r\n";

const char kHtmlType[] = "text/html; charset=iso-8859-1";
// The player document carries the player library, which is UTF-8 text.
const char kPlayerType[] = "text/html; charset=utf-8";
const char kPictureType[] = "image/jpeg";

// The loop looks at the stop at least this often, also when CloseListener was not called.
constexpr int64_t kStopPollMs = 100;
// After the listener failed to hand over a connection (out of descriptors, say), it is left alone
// this long rather than woken for again and again.
constexpr int64_t kAcceptPauseMs = 100;
// Connections taken from the listener in one go, so that a flood of them cannot hold up answers.
constexpr int kAcceptBatch = 64;
constexpr int kMaxEvents = 256;
// Reads of a closing connection's late bytes in one go, so that one browser cannot hold the loop.
constexpr int kDrainReads = 16;

// Text that goes into the page's markup: the characters that could end the attribute or start a tag.
void AppendEscaped(std::string& out, const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        switch (text[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += text[i]; break;
        }
    }
}

bool MakeNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

CWebServer::CWebServer(const PlayerResourceTable* module, StreamParams* params)
    : params(params), module(module)
{
    StoreShared(params->status, 0);
    // The user's own names for days and months, as the date text has them; "C" when that locale is
    // not installed.
    timeLocale_ = newlocale(LC_TIME_MASK, "", nullptr);
    if (!timeLocale_)
        timeLocale_ = newlocale(LC_TIME_MASK, "C", nullptr);

    // Port 0 would listen on a port the system picks, which the page's address cannot name.
    if ((params->playerPort & 0xFFFF) == 0) {
        Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(u"Cannot serve the player on port 0."));
        return;
    }
    if (!Listen()) {
        int error = LastSocketError();
        // Only the socket itself fails for want of descriptors or memory; binding fails for the address.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(u"Cannot create the player."));
        else
            Report(CErrorHandler::kSystemError, error);
        return;
    }
    if (!OpenLoop()) {
        CloseSocket(listener);
        listener = INVALID_SOCKET;
        Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(u"Cannot create the player."));
        return;
    }
    StoreShared(params->status, 1);
}

CWebServer::~CWebServer()
{
    // The thread must be gone before the members it uses are.
    SignalStop();
    CloseListener();
    StopAndJoin();
    CloseSocket(listener);
    listener = INVALID_SOCKET;
    if (loop_ >= 0)
        ::close(loop_);
    if (wake_ >= 0)
        ::close(wake_);
    if (timeLocale_)
        freelocale(timeLocale_);
}

int CWebServer::Listen()
{
    char host[kTextChars];
    std::memcpy(host, params->playerHost, sizeof host);
    host[kTextChars - 1] = 0;
    // An empty host would mean every address: refuse it, as Windows does (ListenTcp refuses text that
    // is no dotted address).
    if (!host[0]) {
        errno = EADDRNOTAVAIL;
        return 0;
    }
    // As long a queue as the system allows: the kernel cuts the backlog down to its own limit.
    listener = ListenTcp(host, static_cast<uint16_t>(params->playerPort & 0xFFFF), INT_MAX);
    return listener != INVALID_SOCKET ? 1 : 0;
}

bool CWebServer::OpenLoop()
{
    loop_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The listener is read only when the loop says it has a connection, never waited on.
    if (loop_ < 0 || wake_ < 0 || !MakeNonBlocking(listener))
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    if (::epoll_ctl(loop_, EPOLL_CTL_ADD, wake_, &event) != 0)
        return false;
    event.data.fd = listener;
    return ::epoll_ctl(loop_, EPOLL_CTL_ADD, listener, &event) == 0;
}

void CWebServer::CloseListener()
{
    // No connection is taken any more; the thread sees the stop at once and closes its connections
    // as it ends. The descriptors themselves are closed once the thread is done with them.
    ShutdownSocket(listener);
    if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
}

void CWebServer::Run()
{
    if (listener == INVALID_SOCKET || loop_ < 0) {
        // Not listening: the thread only waits for the stop.
        while (!StopRequested(kStopPollMs)) {
        }
        return;
    }
    epoll_event events[kMaxEvents];
    while (!StopRequested(0)) {
        int n = ::epoll_wait(loop_, events, kMaxEvents, WaitTimeout(MonotonicMs()));
        if (n < 0 && errno != EINTR) {
            // Not to be expected of a set of our own: a pause rather than a spin.
            StopRequested(kStopPollMs);
            continue;
        }
        int64_t now = MonotonicMs();
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake_) {
                uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            } else if (fd == listener) {
                AcceptConnections(now);
            } else if (auto found = connections_.find(fd); found != connections_.end()) {
                Connection& connection = *found->second;
                try {
                    Serve(connection, now);
                } catch (...) {
                    // Out of memory for one answer: that connection is closed unanswered.
                    EndConnection(connection);
                }
            }
        }
        EndExpired(now);
        if (acceptPausedUntil_ && now >= acceptPausedUntil_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listener;
            if (::epoll_ctl(loop_, EPOLL_CTL_ADD, listener, &event) == 0)
                acceptPausedUntil_ = 0;
            else
                acceptPausedUntil_ = now + kAcceptPauseMs;
        }
    }
    for (auto& entry : connections_)
        CloseSocket(entry.first);
    connections_.clear();
    deadlines_.clear();
}

int CWebServer::WaitTimeout(int64_t now) const
{
    int64_t wait = kStopPollMs;
    if (!deadlines_.empty())
        wait = std::min(wait, deadlines_.begin()->first - now);
    if (acceptPausedUntil_)
        wait = std::min(wait, acceptPausedUntil_ - now);
    return static_cast<int>(std::max<int64_t>(wait, 0));
}

void CWebServer::AcceptConnections(int64_t now)
{
    for (int i = 0; i < kAcceptBatch; ++i) {
        SOCKET s = AcceptTcp(listener);
        if (s != INVALID_SOCKET) {
            Adopt(s, now);
            continue;
        }
        int error = LastSocketError();
        if (error == EINTR || error == ECONNABORTED)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            PauseAccepting(now);
        return;
    }
}

void CWebServer::PauseAccepting(int64_t now)
{
    // Out of the set altogether: a listener that cannot be read would still wake the loop with its
    // errors.
    ::epoll_ctl(loop_, EPOLL_CTL_DEL, listener, nullptr);
    acceptPausedUntil_ = now + kAcceptPauseMs;
}

void CWebServer::Adopt(SOCKET s, int64_t now)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = s;
    if (!MakeNonBlocking(s) || ::epoll_ctl(loop_, EPOLL_CTL_ADD, s, &event) != 0) {
        CloseSocket(s);
        return;
    }
    Connection* connection = nullptr;
    try {
        auto owned = std::make_unique<Connection>();
        connection = owned.get();
        connection->socket = s;
        connection->watching = EPOLLIN;
        connection->deadline = deadlines_.end();
        connections_.emplace(s, std::move(owned));
    } catch (...) {
        CloseSocket(s);
        return;
    }
    try {
        SetDeadline(*connection, now + kReceiveTimeoutMs);
    } catch (...) {
        EndConnection(*connection);
    }
}

void CWebServer::Serve(Connection& connection, int64_t now)
{
    switch (connection.stage) {
    case Connection::Stage::Request: ReadRequest(connection, now); break;
    case Connection::Stage::Answer: SendAnswer(connection, now); break;
    case Connection::Stage::Closing: DrainClosing(connection); break;
    }
}

void CWebServer::ReadRequest(Connection& connection, int64_t now)
{
    long received = ReceiveAvailable(connection.socket, request_, sizeof request_);
    if (received == kNothingYet)
        return;
    if (received <= 0) {
        // Closed without a request, or broken: let go unanswered.
        EndConnection(connection);
        return;
    }
    // The first block decides, whatever follows it.
    HandleRequest(connection, request_, static_cast<int>(received));
    SendAnswer(connection, now);
}

void CWebServer::SendAnswer(Connection& connection, int64_t now)
{
    const size_t headSize = connection.head.size();
    const size_t total = headSize + connection.bodySize;
    const size_t before = connection.sent;
    while (connection.sent < total) {
        // Head and body gathered into one write, each resumed where the last write left it.
        iovec parts[2];
        int count = 0;
        if (connection.sent < headSize)
            parts[count++] = {connection.head.data() + connection.sent, headSize - connection.sent};
        size_t bodySent = connection.sent > headSize ? connection.sent - headSize : 0;
        if (bodySent < connection.bodySize)
            parts[count++] = {const_cast<uint8_t*>(connection.body) + bodySent, connection.bodySize - bodySent};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = ::sendmsg(connection.socket, &message, MSG_NOSIGNAL);
        if (sent > 0) {
            connection.sent += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The browser went away: nothing more is owed to it.
        EndConnection(connection);
        return;
    }
    if (connection.sent == total) {
        StartClosing(connection, now);
        return;
    }
    // The rest goes out as the browser reads; its limit counts from the last byte it took.
    if (connection.stage != Connection::Stage::Answer || connection.sent > before) {
        connection.stage = Connection::Stage::Answer;
        SetDeadline(connection, now + kSendTimeoutMs);
    }
    if (!Watch(connection, EPOLLOUT))
        EndConnection(connection);
}

void CWebServer::StartClosing(Connection& connection, int64_t now)
{
    // Closing while the browser's request is partly unread would reset the connection and could
    // throw away the tail of the answer before the browser has it. So: end our side, read away
    // what is still coming until the browser closes its side (or kLingerMs have passed), then close.
    ShutdownSending(connection.socket);
    connection.stage = Connection::Stage::Closing;
    std::string().swap(connection.head);
    std::string().swap(connection.page);
    connection.body = nullptr;
    SetDeadline(connection, now + kLingerMs);
    if (!Watch(connection, EPOLLIN)) {
        EndConnection(connection);
        return;
    }
    DrainClosing(connection);
}

void CWebServer::DrainClosing(Connection& connection)
{
    for (int i = 0; i < kDrainReads; ++i) {
        long got = ReceiveAvailable(connection.socket, request_, sizeof request_);
        if (got == kNothingYet)
            return;
        if (got <= 0) {
            EndConnection(connection);
            return;
        }
    }
}

bool CWebServer::Watch(Connection& connection, uint32_t events)
{
    if (connection.watching == events)
        return true;
    epoll_event event{};
    event.events = events;
    event.data.fd = connection.socket;
    if (::epoll_ctl(loop_, EPOLL_CTL_MOD, connection.socket, &event) != 0)
        return false;
    connection.watching = events;
    return true;
}

void CWebServer::SetDeadline(Connection& connection, int64_t when)
{
    if (connection.deadline != deadlines_.end())
        deadlines_.erase(connection.deadline);
    connection.deadline = deadlines_.end();
    connection.deadline = deadlines_.emplace(when, &connection);
}

void CWebServer::EndExpired(int64_t now)
{
    while (!deadlines_.empty() && deadlines_.begin()->first <= now)
        EndConnection(*deadlines_.begin()->second);
}

void CWebServer::EndConnection(Connection& connection)
{
    if (connection.deadline != deadlines_.end())
        deadlines_.erase(connection.deadline);
    SOCKET s = connection.socket;
    connections_.erase(s);
    // Closing also takes it out of the epoll set.
    CloseSocket(s);
}

void CWebServer::HandleRequest(Connection& connection, const uint8_t* request, int received)
{
    struct Route {
        const char* prefix;
        void (CWebServer::*answer)(Connection&);
    };
    static const Route routes[] = {
        {"GET / ", &CWebServer::SendPage},
        {"GET /index.html", &CWebServer::SendPage},
        {"GET /swfobject.js", &CWebServer::SendScript},
        {"GET /graphic.jpg", &CWebServer::SendPicture},
        {"GET /vidpane.swf", &CWebServer::SendMovie},
    };
    for (const Route& route : routes) {
        size_t length = std::strlen(route.prefix);
        if (static_cast<size_t>(received) >= length && std::memcmp(request, route.prefix, length) == 0) {
            (this->*route.answer)(connection);
            return;
        }
    }
    SendNotFound(connection);
}

bool CWebServer::LoadPlayerResource(int id, const uint8_t** bytes, int32_t* size)
{
    if (!module || id < 1 || id > kPlayerResourceCount)
        return false;
    const PlayerResource& item = module->items[id - 1];
    if (!item.data)
        return false;
    *bytes = item.data;
    *size = static_cast<int32_t>(item.size);
    return true;
}

std::string CWebServer::HttpDate()
{
    time_t now = std::time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char date[128] = "";
    char clock[64] = "";
    if (timeLocale_) {
        strftime_l(date, sizeof date, "%a, %d %b %Y", &utc, timeLocale_);
        strftime_l(clock, sizeof clock, "%H:%M:%S", &utc, timeLocale_);
    }
    return std::string(date) + ' ' + clock;
}

std::string CWebServer::FillPage(const uint8_t* page, size_t size) const
{
    const char* text = reinterpret_cast<const char*>(page);
    const unsigned numbers[2] = {static_cast<unsigned>(params->width), static_cast<unsigned>(params->height) + 15u};
    int numbersUsed = 0;
    bool urlUsed = false;
    std::string out;
    out.reserve(size + 2 * kTextChars);
    for (size_t i = 0; i < size; ++i) {
        if (text[i] == '%' && i + 1 < size) {
            if (text[i + 1] == 'u' && numbersUsed < 2) {
                out += std::to_string(numbers[numbersUsed++]);
                ++i;
                continue;
            }
            if (text[i + 1] == 's' && !urlUsed) {
                // The stream address goes into an attribute of the page: escaped, so that no text
                // in it can change the page.
                AppendEscaped(out, params->streamUrl, strnlen(params->streamUrl, kTextChars));
                urlUsed = true;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void CWebServer::SendHeader(Connection& connection, const char* location, const char* contentType, size_t length)
{
    std::string date = HttpDate();
    std::string head(sizeof kPlayerOkHeader + date.size() + std::strlen(location) + std::strlen(contentType) + 16, '\0');
    int n = std::snprintf(head.data(), head.size(), kPlayerOkHeader, date.c_str(), location,
                          static_cast<unsigned>(length), contentType);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    connection.head = std::move(head);
}

void CWebServer::SendNotFound(Connection& connection)
{
    std::string date = HttpDate();
    std::string head(sizeof kPlayerNotFoundHeader + date.size(), '\0');
    int n = std::snprintf(head.data(), head.size(), kPlayerNotFoundHeader, date.c_str());
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    connection.head = std::move(head);
}

void CWebServer::SendPage(Connection& connection)
{
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!LoadPlayerResource(kPageTemplate, &bytes, &size)) {
        SendNotFound(connection);
        return;
    }
    connection.page = FillPage(bytes, static_cast<size_t>(size));
    SendHeader(connection, "index.html", kHtmlType, connection.page.size());
    connection.body = reinterpret_cast<const uint8_t*>(connection.page.data());
    connection.bodySize = connection.page.size();
}

void CWebServer::SendAsset(Connection& connection, int id, const char* location, const char* contentType)
{
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!LoadPlayerResource(id, &bytes, &size)) {
        SendNotFound(connection);
        return;
    }
    SendHeader(connection, location, contentType, static_cast<size_t>(size));
    connection.body = bytes;
    connection.bodySize = static_cast<size_t>(size);
}

void CWebServer::SendScript(Connection& connection)
{
    SendAsset(connection, kPageScript, "swfobject.js", kHtmlType);
}

void CWebServer::SendPicture(Connection& connection)
{
    SendAsset(connection, kDefaultPicture, "graphic.jpg", kPictureType);
}

void CWebServer::SendMovie(Connection& connection)
{
    SendAsset(connection, kPlayerMovie, "vidpane.swf", kPlayerType);
}

void CWebServer::Report(int kind, intptr_t value)
{
    ForwardReport(params, kind, value);
}
