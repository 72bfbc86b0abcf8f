// The player web server: one connection at a time, one request per connection, answered from the
// plug-in's embedded assets.
#pragma once

#include "platform/socket.h"
#include "resources.h"
#include "streamparams.h"
#include "thread.h"

#include <cstdint>
#include <locale.h>
#include <mutex>
#include <netinet/in.h>
#include <string>

class CWebServer : public CThread {
public:
    // Silent or stalled browsers are let go after these, so that one of them cannot hold the only
    // connection slot for long.
    static constexpr uint32_t kReceiveTimeoutMs = 5000;
    static constexpr uint32_t kSendTimeoutMs = 10000;
    // How long a closing connection waits for the browser to finish sending (see CloseConnection).
    static constexpr uint32_t kLingerMs = 1000;
    static constexpr int kRequestBytes = 4096;

    CWebServer(const PlayerResourceTable* module, StreamParams* params);
    ~CWebServer() override;

    int Listen();
    // Wakes the server thread wherever it blocks (accept, or the receive or send of a connection);
    // called after SignalStop. The descriptors are closed by the destructor, once the thread is done.
    void CloseListener();
    static void CloseSocket(SOCKET s);

    // The pieces of an answer, public for the tests.
    std::string HttpDate();
    std::string FillPage(const uint8_t* page, size_t size) const;

    SOCKET listener = INVALID_SOCKET;
    sockaddr_in bindAddress{};
    uint8_t request[kRequestBytes];
    StreamParams* params;
    const PlayerResourceTable* module;
    int32_t resourceSize = 0;

protected:
    void Run() override;

private:
    int ReadRequest(SOCKET s);
    void HandleRequest(SOCKET s, int received);
    bool LoadPlayerResource(int id, const uint8_t** bytes, int32_t* size);
    void SendHeader(SOCKET s, const char* location, const char* contentType, size_t length);
    void SendNotFound(SOCKET s);
    void SendPage(SOCKET s);
    void SendAsset(SOCKET s, int id, const char* location, const char* contentType);
    void SendScript(SOCKET s);
    void SendPicture(SOCKET s);
    void SendMovie(SOCKET s);
    void Report(int kind, intptr_t value);

    // The accepted connection, known to CloseListener so that a stop can wake it.
    bool TrackConnection(SOCKET s);
    void CloseConnection(SOCKET s);

    std::mutex connectionLock_;
    SOCKET connection_ = INVALID_SOCKET;
    locale_t timeLocale_ = nullptr;
};
