// Real loopback peers for the sink tests: a viewer or relay connection whose bytes a thread collects,
// and a listener that stands in for the relay server. Shared by the castcore tests.
#pragma once

#include "platform/clock.h"
#include "platform/socket.h"
#include "testkit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netpeers {

using testkit::Eventually;

inline uint32_t Loopback() { return inet_addr("127.0.0.1"); }

// One connection whose incoming bytes a thread collects until the peer closes it, at most
// bytesPerSecond of them (0: as fast as they come).
class Reader {
public:
    explicit Reader(SOCKET s, size_t bytesPerSecond = 0)
        : socket_(s), rate_(bytesPerSecond), thread_([this] { Collect(); })
    {
    }
    ~Reader()
    {
        ::shutdown(socket_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(socket_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Connects to 127.0.0.1:port; null when that fails.
    static std::unique_ptr<Reader> Connect(uint16_t port, size_t bytesPerSecond = 0)
    {
        SOCKET s = ConnectTcp(Loopback(), port, 10000);
        return s == INVALID_SOCKET ? nullptr : std::make_unique<Reader>(s, bytesPerSecond);
    }

    std::vector<uint8_t> Bytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_.size();
    }
    // When the byte at offset had arrived (MonotonicMs); -1 while it has not.
    int64_t ArrivalOf(size_t offset)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [end, ms] : arrivals_) {
            if (offset < end)
                return ms;
        }
        return -1;
    }
    // The peer closed the connection (or it failed).
    bool Ended() const { return ended_; }
    bool Send(const std::string& text) { return SendAll(socket_, text.data(), text.size()); }
    // Leaves with a reset, so the next send to this connection fails at once.
    void Abort()
    {
        linger hard{1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(socket_, SHUT_RD);
        if (thread_.joinable())
            thread_.join();
        ::close(socket_);
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);  // something harmless for the destructor
    }
    SOCKET socket() const { return socket_; }

private:
    void Collect()
    {
        uint8_t buffer[65536];
        int64_t start = MonotonicMs();
        size_t total = 0;
        for (;;) {
            size_t want = sizeof buffer;
            if (rate_ != 0) {
                size_t allowed = static_cast<size_t>(MonotonicMs() - start) * rate_ / 1000;
                if (total >= allowed) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                want = std::min(want, allowed - total);
            }
            long got = ReceiveSome(socket_, buffer, want);
            if (got <= 0)
                break;
            total += static_cast<size_t>(got);
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.insert(bytes_.end(), buffer, buffer + got);
            arrivals_.emplace_back(bytes_.size(), MonotonicMs());
        }
        ended_ = true;
    }

    SOCKET socket_;
    size_t rate_;
    std::vector<std::pair<size_t, int64_t>> arrivals_;
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// A connection that never reads, with a small receive window so that a sender fills it quickly.
inline SOCKET ConnectStalled(uint16_t port)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = Loopback();
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Stands in for the relay server: accepts every connection and collects what each one sends.
class Listener {
public:
    // port 0 picks a free one.
    explicit Listener(uint16_t port = 0)
    {
        socket_ = ListenTcp("127.0.0.1", port, 16);
        port_ = socket_ == INVALID_SOCKET ? 0 : BoundPort(socket_);
        if (socket_ != INVALID_SOCKET)
            thread_ = std::thread([this] { Accept(); });
    }
    ~Listener()
    {
        ShutdownSocket(socket_);
        if (thread_.joinable())
            thread_.join();
        if (socket_ != INVALID_SOCKET)
            ::close(socket_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Listening() const { return socket_ != INVALID_SOCKET; }
    uint16_t Port() const { return port_; }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }
    // The i-th accepted connection (in accept order); null while there is none.
    Reader* Connection(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < connections_.size() ? connections_[i].get() : nullptr;
    }

private:
    void Accept()
    {
        for (;;) {
            SOCKET s = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            auto reader = std::make_unique<Reader>(s);
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(std::move(reader));
        }
    }

    SOCKET socket_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Reader>> connections_;
    std::thread thread_;
};

}  // namespace netpeers
