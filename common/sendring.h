// Gathered socket writes handed to the kernel many at a time (io_uring), for a sender thread that
// writes the same tags to many viewers at once: one system call for a whole batch, where a sendmsg
// per viewer spends a good part of each write entering and leaving the kernel.
#pragma once

#include <cstdint>
#include <memory>

#include <sys/socket.h>

struct io_uring;

namespace fan {

class SendRing {
public:
    SendRing();
    ~SendRing();
    SendRing(const SendRing&) = delete;
    SendRing& operator=(const SendRing&) = delete;

    // Room for entries sends between two Submit calls. false when this system does not offer it (an
    // older kernel, or one that forbids it to this process); the caller then sends one call at a time.
    bool Open(unsigned entries);
    bool IsOpen() const { return ring_ != nullptr; }
    // Readable while finished sends wait to be reaped.
    int Fd() const;

    // Queues a non-blocking sendmsg on socket; tag comes back with its result. message and what it
    // points to need only last until Submit, the bytes until the send has finished. false when the
    // batch is full.
    bool Queue(int socket, const msghdr* message, void* tag);
    // Hands every queued send to the kernel, which tries each at once. false when the kernel would
    // not take them: the ring is of no more use, and what was queued may or may not have gone out.
    bool Submit();
    // Calls done(tag, result) for each send that has finished: bytes sent, or minus the error number.
    template <typename Done>
    void Reap(Done done)
    {
        void* tags[kReapBatch];
        int results[kReapBatch];
        for (;;) {
            unsigned count = Take(tags, results, kReapBatch);
            for (unsigned i = 0; i < count; ++i)
                done(tags[i], results[i]);
            if (count < kReapBatch)
                return;
        }
    }
    // Waits up to ms for one send to finish; false when none did.
    bool Await(int ms);
    // Ends the ring; the kernel cancels whatever has not finished.
    void Close();

private:
    static constexpr unsigned kReapBatch = 64;
    static constexpr int kMostTries = 100;
    unsigned Take(void** tags, int* results, unsigned most);

    std::unique_ptr<io_uring> ring_;
};

}  // namespace fan
