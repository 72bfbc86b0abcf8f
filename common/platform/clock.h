// Stream clocks: monotonic, so that setting the wall clock never makes timestamps jump.
#pragma once

#include <chrono>
#include <cstdint>

#include <time.h>

inline int64_t MonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline int64_t MonotonicUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The same clock as of its last tick, a few milliseconds behind at most and several times cheaper to
// read: for marks taken for every viewer of every tag that only need to tell seconds apart.
inline int64_t CoarseMonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
