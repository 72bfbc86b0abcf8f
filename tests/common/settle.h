// The leak check of a test program whose libraries end threads of their own (Qt's platform and bus
// threads are detached and still tearing down when the application object is gone). The
// sanitizer's end-of-process check suspends and reads every thread; one caught halfway through its
// exit crashes the check itself. So the check runs here, once the thread count has stopped
// changing, and the end-of-process check is then skipped by the runtime.
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define CASTDECK_TEST_LSAN 1
#endif

namespace settle {

inline int ThreadCount()
{
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

// Waits until the number of threads has held still for a while (at most a few seconds), then runs
// the leak check if this build has one.
inline void LeakCheckWhenThreadsSettle()
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(5);
    int last = ThreadCount();
    auto stillSince = steady_clock::now();
    while (steady_clock::now() < deadline && steady_clock::now() - stillSince < milliseconds(200)) {
        std::this_thread::sleep_for(milliseconds(10));
        int now = ThreadCount();
        if (now != last) {
            last = now;
            stillSince = steady_clock::now();
        }
    }
#ifdef CASTDECK_TEST_LSAN
    __lsan_do_leak_check();
#endif
}

}  // namespace settle
