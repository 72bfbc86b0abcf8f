// A network camera on loopback: answers any GET with an HTTP multipart MJPEG stream, as IP cameras
// do, made of JPEG pictures that ffmpeg wrote at test time. Each connection is served by a thread of
// its own until the camera stops or the viewer leaves.
#pragma once

#include "flvparse.h"
#include "platform/socket.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MjpegServer {
public:
    // pictures: JPEG files served in turn, one every intervalMs.
    MjpegServer(const std::vector<std::string>& pictures, int intervalMs) : intervalMs_(intervalMs)
    {
        for (const std::string& path : pictures)
            pictures_.push_back(flvparse::ReadFile(path));
        listener_ = ListenTcp("127.0.0.1", 0, 8);
        if (listener_ != INVALID_SOCKET)
            acceptor_ = std::thread([this] { Accept(); });
    }
    ~MjpegServer()
    {
        stopping_ = true;
        ShutdownSocket(listener_);
        if (acceptor_.joinable())
            acceptor_.join();
        CloseSocket(listener_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& viewer : viewers_) {
            ShutdownSocket(viewer.socket);
            viewer.thread.join();
            CloseSocket(viewer.socket);
        }
    }
    MjpegServer(const MjpegServer&) = delete;
    MjpegServer& operator=(const MjpegServer&) = delete;

    bool Serving() const { return listener_ != INVALID_SOCKET && !pictures_.empty(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(BoundPort(listener_)) + "/video.mjpg"; }
    int PicturesSent() const { return sent_; }

private:
    struct Viewer {
        SOCKET socket;
        std::thread thread;
    };

    void Accept()
    {
        while (!stopping_) {
            if (!WaitReadable(listener_, 200))
                continue;
            SOCKET s = ::accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            viewers_.push_back({s, std::thread([this, s] { Serve(s); })});
        }
    }

    void Serve(SOCKET s)
    {
        SetSendTimeout(s, 10000);
        // The request head, whatever it asks for.
        std::string request;
        char chunk[1024];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            if (!WaitReadable(s, 10000) || stopping_)
                return;
            long n = ReceiveSome(s, chunk, sizeof chunk);
            if (n <= 0)
                return;
            request.append(chunk, size_t(n));
        }
        const std::string head = "HTTP/1.0 200 OK\r\nServer: test-camera\r\nCache-Control: no-cache\r\n"
                                 "Content-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n";
        if (!SendAll(s, head.data(), head.size()))
            return;
        for (size_t i = 0; !stopping_; ++i) {
            const std::vector<uint8_t>& picture = pictures_[i % pictures_.size()];
            std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                               std::to_string(picture.size()) + "\r\n\r\n";
            if (!SendAll(s, part.data(), part.size()) || !SendAll(s, picture.data(), picture.size()) ||
                !SendAll(s, "\r\n", 2))
                return;
            ++sent_;
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs_));
        }
    }

    int intervalMs_;
    std::vector<std::vector<uint8_t>> pictures_;
    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<bool> stopping_{false};
    std::atomic<int> sent_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<Viewer> viewers_;
};
