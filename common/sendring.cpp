#include "sendring.h"

#include <cerrno>

#include <liburing.h>
#include <poll.h>

namespace fan {

bool SendRing::Await(int ms) const
{
    // Only looks: never enters the ring, so nothing is submitted or queued behind the sender's back.
    pollfd ready{Fd(), POLLIN, 0};
    return ::poll(&ready, 1, ms) > 0;
}

namespace {

class IoUring final : public SendRing {
public:
    ~IoUring() override
    {
        if (open_)
            io_uring_queue_exit(&ring_);
    }

    // false when it could not be opened (error says why) or is not one to use.
    bool Open(unsigned entries, int& error)
    {
        io_uring_params params{};
        int opened = io_uring_queue_init_params(entries, &ring_, &params);
        error = opened < 0 ? -opened : 0;
        if (opened < 0)
            return false;
        open_ = true;
        // NODROP: every write taken comes back, however full the completion queue. Without EXT_ARG
        // (kernels before 5.11) a timed wait through the library queues a request of its own, whose
        // completion would be taken for a write's; this code only polls, but such rings are left
        // alone so that no wait can ever mix one in.
        return (params.features & IORING_FEAT_NODROP) && (params.features & IORING_FEAT_EXT_ARG);
    }
    int Fd() const override { return ring_.ring_fd; }

    bool Queue(int socket, const msghdr* message, void* tag) override
    {
        if (refused_)
            return false;
        io_uring_sqe* entry = io_uring_get_sqe(&ring_);
        if (!entry)
            return false;
        // MSG_DONTWAIT: a full socket comes back at once as EAGAIN, as a sendmsg of its own would.
        io_uring_prep_sendmsg(entry, socket, message, MSG_NOSIGNAL | MSG_DONTWAIT);
        io_uring_sqe_set_data(entry, tag);
        return true;
    }

    unsigned Submit() override
    {
        // The kernel takes a batch's writes in order and says how many; one cut short is taken up
        // where it stopped. A refusal (out of memory, a completion queue still overflowing, or
        // anything else) leaves the rest in the submission queue, which is never entered again.
        unsigned taken = 0;
        for (int tries = 0; io_uring_sq_ready(&ring_) > 0 && tries < kMostTries; ++tries) {
            int submitted = io_uring_submit(&ring_);
            if (submitted > 0)
                taken += static_cast<unsigned>(submitted);
            else if (submitted != -EINTR && submitted != 0)
                break;
        }
        if (io_uring_sq_ready(&ring_) > 0)
            refused_ = true;
        return taken;
    }

    unsigned Take(void** tags, int* results, unsigned most) override
    {
        io_uring_cqe* done[64];
        unsigned count = io_uring_peek_batch_cqe(&ring_, done, most < 64 ? most : 64);
        for (unsigned i = 0; i < count; ++i) {
            tags[i] = io_uring_cqe_get_data(done[i]);
            results[i] = done[i]->res;
        }
        io_uring_cq_advance(&ring_, count);
        return count;
    }

private:
    static constexpr int kMostTries = 100;
    io_uring ring_{};
    bool open_ = false;
    bool refused_ = false;
};

}  // namespace

std::unique_ptr<SendRing> OpenSendRing(unsigned entries, int& error)
{
    auto ring = std::make_unique<IoUring>();
    if (!ring->Open(entries, error))
        return nullptr;
    return ring;
}

}  // namespace fan
