// A stopped pipeline's streaming threads go back to GLib's thread pool and linger there. The leak
// check at the end of a test program must not meet them half way through their end (it crashes), so
// a program that ran pipelines ends those threads and waits until they are gone before it exits.
#pragma once

#include "testkit.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

class PooledThreadsEnd : public ::testing::Environment {
public:
    void TearDown() override
    {
        gst_task_cleanup_all();
        g_thread_pool_set_max_unused_threads(0);
        g_thread_pool_stop_unused_threads();
        testkit::Eventually([] { return !AnyPooledThread(); }, 20000);
    }

private:
    // Pooled threads carry the name of the streaming task ("element:pad") or of their pool ("pool-...").
    static bool AnyPooledThread()
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name.find(':') != std::string::npos || name.rfind("pool-", 0) == 0)
                return true;
        }
        return false;
    }
};

inline const auto* const pooledThreadsEnd = ::testing::AddGlobalTestEnvironment(new PooledThreadsEnd);
