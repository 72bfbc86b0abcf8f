// The player web server: one request per connection, answered from the plug-in's embedded assets.
// Connections are served side by side, each on a thread of its own, up to kMaxConnections at once.
#pragma once

#include "platform/socket.h"
#include "resources.h"
#include "streamparams.h"
#include "thread.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <locale.h>
#include <mutex>
#include <string>
#include <thread>

class CWebServer : public CThread {
public:
    // Silent or stalled browsers are let go after these, so that they cannot hold a connection slot
    // for long.
    static constexpr uint32_t kReceiveTimeoutMs = 5000;
    static constexpr uint32_t kSendTimeoutMs = 10000;
    // How long a closing connection waits for the browser to finish sending (see CloseConnection).
    static constexpr uint32_t kLingerMs = 1000;
    static constexpr int kRequestBytes = 4096;
    // Connections served at once. Browsers open speculative connections that send nothing; this
    // many of them still leave room for a page load. Past it, connections wait in the listen queue
    // until a slot frees.
    static constexpr size_t kMaxConnections = 128;

    CWebServer(const PlayerResourceTable* module, StreamParams* params);
    ~CWebServer() override;

    int Listen();
    // Wakes every thread of the server wherever it blocks (accept, or the receive or send of a
    // connection); called after SignalStop. The descriptors are closed once their threads are done.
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
    // One accepted connection and the thread that answers it.
    struct Connection {
        SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET once its thread has let it go
        bool done = false;
        std::thread thread;
    };

    // Waits until fewer than kMaxConnections are being served; false when the server is closing.
    bool WaitForSlot();
    // Hands s to a thread of its own; false (s untouched) when the server is closing or no thread
    // could be started.
    bool Serve(SOCKET s);
    void Answer(Connection* connection);
    // Joins the threads of finished connections (all of them when everything is closing).
    void JoinConnections(bool all);

    int ReadRequest(SOCKET s, uint8_t* request);
    void HandleRequest(SOCKET s, const uint8_t* request, int received);
    bool LoadPlayerResource(int id, const uint8_t** bytes, int32_t* size);
    void SendHeader(SOCKET s, const char* location, const char* contentType, size_t length);
    void SendNotFound(SOCKET s);
    void SendPage(SOCKET s);
    void SendAsset(SOCKET s, int id, const char* location, const char* contentType);
    void SendScript(SOCKET s);
    void SendPicture(SOCKET s);
    void SendMovie(SOCKET s);
    void Report(int kind, intptr_t value);
    void CloseConnection(Connection* connection);

    std::mutex connectionLock_;
    std::condition_variable connectionEnded_;
    std::list<Connection> connections_;  // done ones stay until the accepting thread joins them
    size_t serving_ = 0;                  // the connections not done yet
    bool closing_ = false;
    locale_t timeLocale_ = nullptr;
};
