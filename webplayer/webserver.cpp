#include "webserver.h"

#include "errorhandler.h"
#include "platform/clock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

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

struct Route {
    const char* prefix;
    void (CWebServer::*answer)(SOCKET);
};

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

    StoreShared(params->status, Listen());
    if (LoadShared(params->status))
        return;
    int error = LastSocketError();
    // Only the socket itself fails for want of descriptors or memory; binding fails for the address.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
        Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(u"Cannot create the player."));
    else
        Report(CErrorHandler::kSystemError, error);
}

CWebServer::~CWebServer()
{
    // The threads must be gone before the members they use are.
    SignalStop();
    CloseListener();
    StopAndJoin();
    CloseSocket(listener);
    listener = INVALID_SOCKET;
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

void CWebServer::CloseListener()
{
    // shutdown wakes an accept, a receive or a send at once; closing the descriptors here instead
    // could let a thread use a number the process has already handed out again.
    ShutdownSocket(listener);
    std::lock_guard<std::mutex> lock(connectionLock_);
    closing_ = true;
    for (Connection& connection : connections_)
        ShutdownSocket(connection.socket);
    connectionEnded_.notify_all();
}

void CWebServer::Run()
{
    while (!StopRequested(0) && WaitForSlot()) {
        SOCKET s = AcceptTcp(listener);
        if (s == INVALID_SOCKET) {
            // Not listening, or out of descriptors for a moment: poll the stop rather than spin.
            if (StopRequested(100))
                break;
            continue;
        }
        if (!Serve(s)) {
            CloseSocket(s);
            // No thread to be had for it: a pause before the next, rather than a spin.
            if (StopRequested(100))
                break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(connectionLock_);
        closing_ = true;
        for (Connection& connection : connections_)
            ShutdownSocket(connection.socket);
    }
    JoinConnections(true);
}

bool CWebServer::WaitForSlot()
{
    JoinConnections(false);
    std::unique_lock<std::mutex> lock(connectionLock_);
    connectionEnded_.wait(lock, [this] { return closing_ || serving_ < kMaxConnections; });
    return !closing_;
}

bool CWebServer::Serve(SOCKET s)
{
    std::lock_guard<std::mutex> lock(connectionLock_);
    // A stop that came between the accept and here has not seen this connection.
    if (closing_)
        return false;
    Connection& connection = connections_.emplace_back();
    connection.socket = s;
    try {
        // The thread marks its connection done under this lock, so it cannot finish and be joined
        // before its handle is stored.
        connection.thread = std::thread(&CWebServer::Answer, this, &connection);
    } catch (...) {
        connections_.pop_back();
        return false;
    }
    ++serving_;
    return true;
}

void CWebServer::JoinConnections(bool all)
{
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(connectionLock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if (all || it->done)
                finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (Connection& connection : finished)
        connection.thread.join();
}

void CWebServer::Answer(Connection* connection)
{
    SOCKET s = connection->socket;
    SetReceiveTimeout(s, kReceiveTimeoutMs);
    SetSendTimeout(s, kSendTimeoutMs);
    try {
        uint8_t request[kRequestBytes];
        int received = ReadRequest(s, request);
        if (received > 0)
            HandleRequest(s, request, received);
    } catch (...) {
        // Out of memory for one answer: the connection is closed unanswered.
    }
    CloseConnection(connection);
}

void CWebServer::CloseConnection(Connection* connection)
{
    SOCKET s = connection->socket;
    // Closing while the browser's request is partly unread would reset the connection and could
    // throw away the tail of the answer before the browser has it. So: end our side, read away
    // what is still coming until the browser closes its side (a stop or kLingerMs ends the wait),
    // then close.
    ShutdownSending(s);
    uint8_t scratch[4096];
    int64_t deadline = MonotonicMs() + kLingerMs;
    for (int64_t left = kLingerMs; left > 0; left = deadline - MonotonicMs()) {
        if (!WaitReadable(s, static_cast<uint32_t>(left)))
            break;
        if (ReceiveSome(s, scratch, sizeof scratch) <= 0)
            break;
    }
    {
        // Untracked before it is closed, so that a stop never shuts down a number reused since.
        std::lock_guard<std::mutex> lock(connectionLock_);
        connection->socket = INVALID_SOCKET;
        connection->done = true;
        --serving_;
        connectionEnded_.notify_all();
    }
    CloseSocket(s);
}

int CWebServer::ReadRequest(SOCKET s, uint8_t* request)
{
    if (s == INVALID_SOCKET)
        return 0;
    return static_cast<int>(ReceiveSome(s, request, kRequestBytes));
}

void CWebServer::HandleRequest(SOCKET s, const uint8_t* request, int received)
{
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
            (this->*route.answer)(s);
            return;
        }
    }
    SendNotFound(s);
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

void CWebServer::SendHeader(SOCKET s, const char* location, const char* contentType, size_t length)
{
    std::string date = HttpDate();
    std::string head(sizeof kPlayerOkHeader + date.size() + std::strlen(location) + std::strlen(contentType) + 16, '\0');
    int n = std::snprintf(head.data(), head.size(), kPlayerOkHeader, date.c_str(), location,
                          static_cast<unsigned>(length), contentType);
    if (n > 0)
        SendAll(s, head.data(), static_cast<size_t>(n));
}

void CWebServer::SendNotFound(SOCKET s)
{
    std::string date = HttpDate();
    std::string head(sizeof kPlayerNotFoundHeader + date.size(), '\0');
    int n = std::snprintf(head.data(), head.size(), kPlayerNotFoundHeader, date.c_str());
    if (n > 0)
        SendAll(s, head.data(), static_cast<size_t>(n));
}

void CWebServer::SendPage(SOCKET s)
{
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!LoadPlayerResource(kPageTemplate, &bytes, &size)) {
        SendNotFound(s);
        return;
    }
    std::string page = FillPage(bytes, static_cast<size_t>(size));
    SendHeader(s, "index.html", kHtmlType, page.size());
    SendAll(s, page.data(), page.size());
}

void CWebServer::SendAsset(SOCKET s, int id, const char* location, const char* contentType)
{
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!LoadPlayerResource(id, &bytes, &size)) {
        SendNotFound(s);
        return;
    }
    SendHeader(s, location, contentType, static_cast<size_t>(size));
    SendAll(s, bytes, static_cast<size_t>(size));
}

void CWebServer::SendScript(SOCKET s)
{
    SendAsset(s, kPageScript, "swfobject.js", kHtmlType);
}

void CWebServer::SendPicture(SOCKET s)
{
    SendAsset(s, kDefaultPicture, "graphic.jpg", kPictureType);
}

void CWebServer::SendMovie(SOCKET s)
{
    SendAsset(s, kPlayerMovie, "vidpane.swf", kPlayerType);
}

void CWebServer::Report(int kind, intptr_t value)
{
    ForwardReport(params, kind, value);
}
