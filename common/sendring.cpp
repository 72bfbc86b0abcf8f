#include "sendring.h"

#include <cerrno>

#include <liburing.h>

namespace fan {

SendRing::SendRing() = default;

SendRing::~SendRing()
{
    Close();
}

bool SendRing::Open(unsigned entries)
{
    Close();
    auto ring = std::make_unique<io_uring>();
    io_uring_params params{};
    if (io_uring_queue_init_params(entries, ring.get(), &params) < 0)
        return false;
    // The messages and their piece lists are the sender's scratch, written over for the next batch:
    // the kernel must have read them by the time Submit returns.
    if (!(params.features & IORING_FEAT_SUBMIT_STABLE) || !(params.features & IORING_FEAT_NODROP)) {
        io_uring_queue_exit(ring.get());
        return false;
    }
    ring_ = std::move(ring);
    return true;
}

int SendRing::Fd() const
{
    return ring_ ? ring_->ring_fd : -1;
}

bool SendRing::Queue(int socket, const msghdr* message, void* tag)
{
    io_uring_sqe* entry = io_uring_get_sqe(ring_.get());
    if (!entry)
        return false;
    // MSG_DONTWAIT: a full socket comes back at once as EAGAIN, as a sendmsg of its own would,
    // rather than being waited on inside the kernel.
    io_uring_prep_sendmsg(entry, socket, message, MSG_NOSIGNAL | MSG_DONTWAIT);
    io_uring_sqe_set_data(entry, tag);
    return true;
}

bool SendRing::Submit()
{
    // A submission cut short is taken up again where it stopped; the sends it took are not repeated.
    for (int tries = 0; io_uring_sq_ready(ring_.get()) > 0; ++tries) {
        int submitted = io_uring_submit(ring_.get());
        if (submitted >= 0 || submitted == -EINTR)
            continue;
        if ((submitted != -EAGAIN && submitted != -EBUSY) || tries >= kMostTries)
            return false;
        // Short of kernel memory, or of room for completions: some finish meanwhile.
        Await(1);
    }
    return true;
}

unsigned SendRing::Take(void** tags, int* results, unsigned most)
{
    io_uring_cqe* done[kReapBatch];
    unsigned count = io_uring_peek_batch_cqe(ring_.get(), done, most < kReapBatch ? most : kReapBatch);
    for (unsigned i = 0; i < count; ++i) {
        tags[i] = io_uring_cqe_get_data(done[i]);
        results[i] = done[i]->res;
    }
    io_uring_cq_advance(ring_.get(), count);
    return count;
}

bool SendRing::Await(int ms)
{
    __kernel_timespec wait{};
    wait.tv_sec = ms / 1000;
    wait.tv_nsec = static_cast<long long>(ms % 1000) * 1000000;
    io_uring_cqe* done = nullptr;
    return io_uring_wait_cqe_timeout(ring_.get(), &done, &wait) == 0;
}

void SendRing::Close()
{
    if (ring_) {
        io_uring_queue_exit(ring_.get());
        ring_.reset();
    }
}

}  // namespace fan
