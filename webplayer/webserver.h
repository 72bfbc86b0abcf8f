// The player web server: one request per connection, answered from the plug-in's embedded assets.
// One thread serves every connection from one epoll set with non-blocking sockets, so a connection
// that sends nothing costs only its socket, and each one is held to limits of its own.
#pragma once

#include "platform/socket.h"
#include "resources.h"
#include "streamparams.h"
#include "thread.h"

#include <cstdint>
#include <locale.h>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

class CWebServer : public CThread {
public:
    // A browser that sends no request within this of being accepted is let go unanswered.
    static constexpr uint32_t kReceiveTimeoutMs = 5000;
    // A browser that takes none of its answer for this long is let go.
    static constexpr uint32_t kSendTimeoutMs = 10000;
    // How long a closing connection waits for the browser to finish sending (see StartClosing).
    static constexpr uint32_t kLingerMs = 1000;
    static constexpr int kRequestBytes = 4096;

    CWebServer(const PlayerResourceTable* module, StreamParams* params);
    ~CWebServer() override;

    int Listen();
    // Wakes the server's thread so that it sees the stop at once; called after SignalStop. The
    // thread closes its connections as it ends.
    void CloseListener();

    // The pieces of an answer, public for the tests.
    std::string HttpDate();
    std::string FillPage(const uint8_t* page, size_t size) const;

    SOCKET listener = INVALID_SOCKET;
    StreamParams* params;
    const PlayerResourceTable* module;

protected:
    void Run() override;

private:
    struct Connection;
    using Deadlines = std::multimap<int64_t, Connection*>;

    // One accepted connection: waiting for its request, sending its answer, or closing.
    struct Connection {
        enum class Stage { Request, Answer, Closing };
        SOCKET socket = INVALID_SOCKET;
        Stage stage = Stage::Request;
        uint32_t watching = 0;  // the epoll events it is in the set for
        Deadlines::iterator deadline;
        // The answer: the head, then the body (the filled page, or an asset's own bytes).
        std::string head;
        std::string page;
        const uint8_t* body = nullptr;
        size_t bodySize = 0;
        size_t sent = 0;  // bytes of head and body gone out
    };

    // The epoll set with the listener and the wake; false when it cannot be made.
    bool OpenLoop();
    void AcceptConnections(int64_t now);
    void Adopt(SOCKET s, int64_t now);
    void Serve(Connection& connection, int64_t now);
    void ReadRequest(Connection& connection, int64_t now);
    void SendAnswer(Connection& connection, int64_t now);
    void StartClosing(Connection& connection, int64_t now);
    void DrainClosing(Connection& connection);
    bool Watch(Connection& connection, uint32_t events);
    void SetDeadline(Connection& connection, int64_t when);
    void EndConnection(Connection& connection);
    void EndExpired(int64_t now);
    void PauseAccepting(int64_t now);
    // How long the loop may sleep: until the next deadline or the next look at the stop.
    int WaitTimeout(int64_t now) const;

    // The answers: each puts its head and body on the connection, and SendAnswer sends them.
    void HandleRequest(Connection& connection, const uint8_t* request, int received);
    bool LoadPlayerResource(int id, const uint8_t** bytes, int32_t* size);
    void SendHeader(Connection& connection, const char* location, const char* contentType, size_t length);
    void SendNotFound(Connection& connection);
    void SendPage(Connection& connection);
    void SendAsset(Connection& connection, int id, const char* location, const char* contentType);
    void SendScript(Connection& connection);
    void SendPicture(Connection& connection);
    void SendMovie(Connection& connection);
    void Report(int kind, intptr_t value);

    int loop_ = -1;  // the epoll set
    int wake_ = -1;  // an eventfd in it, written by CloseListener
    std::unordered_map<SOCKET, std::unique_ptr<Connection>> connections_;
    Deadlines deadlines_;
    int64_t acceptPausedUntil_ = 0;  // 0 while the listener is watched
    uint8_t request_[kRequestBytes];  // the bytes of the last receive
    locale_t timeLocale_ = nullptr;
};
