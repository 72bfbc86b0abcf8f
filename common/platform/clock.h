// Stream clocks: monotonic, so that setting the wall clock never makes timestamps jump.
#pragma once

#include <chrono>
#include <cstdint>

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
