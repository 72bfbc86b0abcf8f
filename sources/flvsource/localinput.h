// Reads of a local file that a stop can always end. A thread of its own opens the file and does the
// blocking reads into a bounded buffer that the caller drains with a deadline of its choosing: a FIFO
// whose writer stalls or never comes, or a network file system that stops answering, holds only that
// thread, never the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class CLocalInput {
public:
    CLocalInput() = default;
    CLocalInput(const CLocalInput&) = delete;
    CLocalInput& operator=(const CLocalInput&) = delete;
    ~CLocalInput();

    // Starts opening path and reading ahead from it; false (errno set) when that cannot be started.
    bool Start(const std::string& path);
    // Copies up to n bytes into to, waiting until n are there, the file has ended, the open or a read
    // failed, Abort was called or the monotonic deadlineMs (kNoDeadline: none) has passed. Returns
    // the bytes copied; error is 0 when they are all there or the file ended, else the errno of the
    // failure, ETIMEDOUT past the deadline or ECANCELED after Abort.
    size_t Read(uint8_t* to, size_t n, int64_t deadlineMs, int* error);
    // Ends a Read that waits, from any thread; that Read and every later one fail with ECANCELED.
    void Abort();
    // Aborts, and lets go of the reading thread: joined when it ends at once (it waits in poll for a
    // FIFO), else left to end by itself when its read returns, with this library kept loaded for it.
    void Close();

    static constexpr int64_t kNoDeadline = -1;

private:
    struct State;
    static void Run(std::shared_ptr<State> state, std::string path);

    std::shared_ptr<State> state_;
    std::thread thread_;
};
