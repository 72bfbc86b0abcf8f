// Gathered socket writes handed over many at a time, for a sender thread that writes the same tags to
// many viewers at once: one system call for a whole batch (io_uring), where a sendmsg per viewer
// spends a good part of each write entering and leaving the kernel.
#pragma once

#include <cstdint>
#include <memory>

#include <sys/socket.h>

namespace fan {

// Where a sender thread hands its batched writes: the system's io_uring (OpenSendRing), or a stand-in
// in tests. A write's message, its piece list and the bytes they point to are read by the ring until
// the write's result comes back, possibly much later than Submit and in any order.
class SendRing {
public:
    virtual ~SendRing() = default;

    // Readable while finished writes wait to be taken.
    virtual int Fd() const = 0;
    // Queues a non-blocking sendmsg on socket; tag comes back with its result. false when the batch
    // is full.
    virtual bool Queue(int socket, const msghdr* message, void* tag) = 0;
    // Hands the queued writes over; how many of them the ring took, first queued first. Each one taken
    // comes back through Take exactly once. Fewer than were queued: the ring refused the rest, which
    // never go out, and it takes no more writes (it still hands back the results of those it took).
    virtual unsigned Submit() = 0;
    // Up to most finished writes: their tags and results (bytes sent, or minus the error number).
    virtual unsigned Take(void** tags, int* results, unsigned most) = 0;

    // Calls done(tag, result) for each write that has finished.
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
    // Waits up to ms for a finished write; false when none came.
    bool Await(int ms) const;

private:
    static constexpr unsigned kReapBatch = 64;
};

// The system's io_uring with room for entries writes per batch; null when this system does not offer
// one this code can use safely (an older kernel, or one that forbids it to this process), with error
// the error number why it could not be opened (0 when it opened but is not one to use).
std::unique_ptr<SendRing> OpenSendRing(unsigned entries, int& error);

}  // namespace fan
