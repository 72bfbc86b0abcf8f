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
#include <vector>
#include <algorithm>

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

// Picture-and-sound offsets and the like against the seconds they were measured at: their range,
// median and least-squares trend per minute (0 with fewer than two distinct times).
struct Spread {
    size_t n = 0;
    double min = 0, max = 0, median = 0, trend = 0;
};

inline Spread SpreadOf(const std::vector<double>& seconds, const std::vector<double>& values)
{
    Spread f;
    f.n = std::min(seconds.size(), values.size());
    if (f.n == 0)
        return f;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < f.n; ++i) {
        sx += seconds[i];
        sy += values[i];
        sxx += seconds[i] * seconds[i];
        sxy += seconds[i] * values[i];
    }
    double n = double(f.n), spread = n * sxx - sx * sx;
    f.trend = spread > 0 ? 60 * (n * sxy - sx * sy) / spread : 0;
    std::vector<double> sorted(values.begin(), values.begin() + std::ptrdiff_t(f.n));
    std::sort(sorted.begin(), sorted.end());
    f.min = sorted.front();
    f.max = sorted.back();
    f.median = sorted[sorted.size() / 2];
    return f;
}

}  // namespace testkit
