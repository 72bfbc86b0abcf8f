// What the test programs share: a free loopback port and a wait for a condition.
#pragma once

#include "platform/clock.h"
#include "platform/socket.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace testkit {

// A port that was free a moment ago on loopback (the kernel's pick for port 0).
inline uint16_t FreePort()
{
    SOCKET s = ListenTcp("127.0.0.1", 0, 1);
    uint16_t port = BoundPort(s);
    CloseSocket(s);
    return port;
}

// Polls cond until it holds or timeoutMs have passed; generous bounds keep loaded machines green.
template <class Condition>
bool Eventually(Condition cond, int64_t timeoutMs = 20000)
{
    int64_t end = MonotonicMs() + timeoutMs;
    for (;;) {
        if (cond())
            return true;
        if (MonotonicMs() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A scratch folder of its own under /tmp, removed with everything in it; path is empty when it could
// not be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "castdeck-test")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~ScratchDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

}  // namespace testkit
