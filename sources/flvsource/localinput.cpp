#include "localinput.h"

#include "platform/clock.h"
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

// Bytes read ahead of the caller at most, and per read.
constexpr size_t kMaxAhead = size_t(1) << 20;
constexpr size_t kChunk = size_t(64) << 10;
// How long a close waits for the reading thread before it leaves it to end by itself.
constexpr int64_t kStopWaitMs = 250;

// Keeps the library that holds this code loaded for good: a thread left running in it must never
// return into unmapped code.
void PinThisLibrary()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PinThisLibrary), &info) && info.dli_fname)
        PinLoadedLibrary(info.dli_fname);
}

}  // namespace

struct CLocalInput::State {
    ~State()
    {
        if (wake >= 0)
            close(wake);
    }

    std::mutex lock;
    std::condition_variable changed;
    int wake = -1;  // an eventfd that ends the reading thread's poll
    std::vector<uint8_t> ahead;
    size_t aheadStart = 0;
    bool ended = false;    // the file ended, or its open or a read failed
    int error = 0;         // errno of that failure
    bool aborted = false;
    bool exited = false;   // the reading thread is done with everything but its return

    size_t Held() const { return ahead.size() - aheadStart; }
};

CLocalInput::~CLocalInput()
{
    Close();
}

bool CLocalInput::Start(const std::string& path)
{
    Close();
    auto state = std::make_shared<State>();
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0)
        return false;
    try {
        thread_ = std::thread(&CLocalInput::Run, state, path);
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
    state_ = std::move(state);
    return true;
}

void CLocalInput::Run(std::shared_ptr<State> state, std::string path)
{
    auto finish = [&](int error) {
        std::lock_guard<std::mutex> hold(state->lock);
        state->ended = true;
        state->error = error;
        state->changed.notify_all();
    };
    // Not blocking, so that opening a FIFO does not wait for its writer here either.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info{};
    if (fd < 0) {
        finish(errno);
    } else if (fstat(fd, &info) != 0) {
        finish(errno);
    } else {
        // A regular file's reads cannot be waited for with poll (they are always "ready"); every
        // other kind (FIFO, device) is waited for, so that an abort ends the wait.
        const bool pollable = !S_ISREG(info.st_mode);
        std::vector<uint8_t> chunk(kChunk);
        for (;;) {
            size_t room = 0;
            {
                std::unique_lock<std::mutex> hold(state->lock);
                state->changed.wait(hold, [&] { return state->aborted || state->Held() < kMaxAhead; });
                if (state->aborted)
                    break;
                room = std::min(kChunk, kMaxAhead - state->Held());
            }
            if (pollable) {
                pollfd waits[2] = {{fd, POLLIN, 0}, {state->wake, POLLIN, 0}};
                if (poll(waits, 2, -1) < 0 && errno != EINTR) {
                    finish(errno);
                    break;
                }
                if (waits[1].revents)
                    continue;  // an abort: seen at the top
                if (!waits[0].revents)
                    continue;
            }
            ssize_t got = read(fd, chunk.data(), room);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                finish(errno);
                break;
            }
            if (got == 0) {
                finish(0);
                break;
            }
            std::lock_guard<std::mutex> hold(state->lock);
            state->ahead.insert(state->ahead.end(), chunk.data(), chunk.data() + got);
            state->changed.notify_all();
        }
        close(fd);
    }
    std::lock_guard<std::mutex> hold(state->lock);
    state->exited = true;
    state->changed.notify_all();
}

size_t CLocalInput::Read(uint8_t* to, size_t n, int64_t deadlineMs, int* error)
{
    *error = 0;
    if (!state_) {
        *error = EBADF;
        return 0;
    }
    State& s = *state_;
    size_t filled = 0;
    std::unique_lock<std::mutex> hold(s.lock);
    while (filled < n) {
        if (s.aborted) {
            *error = ECANCELED;
            break;
        }
        const size_t take = std::min(n - filled, s.Held());
        if (take) {
            std::memcpy(to + filled, s.ahead.data() + s.aheadStart, take);
            filled += take;
            s.aheadStart += take;
            if (s.aheadStart == s.ahead.size()) {
                s.ahead.clear();
                s.aheadStart = 0;
            } else if (s.aheadStart >= kMaxAhead / 2) {
                s.ahead.erase(s.ahead.begin(), s.ahead.begin() + static_cast<std::ptrdiff_t>(s.aheadStart));
                s.aheadStart = 0;
            }
            s.changed.notify_all();  // room for the reading thread
            continue;
        }
        if (s.ended) {
            *error = s.error;
            break;
        }
        if (deadlineMs == kNoDeadline) {
            s.changed.wait(hold);
        } else {
            const int64_t left = deadlineMs - MonotonicMs();
            if (left <= 0) {
                *error = ETIMEDOUT;
                break;
            }
            s.changed.wait_for(hold, std::chrono::milliseconds(left));
        }
    }
    return filled;
}

void CLocalInput::Abort()
{
    if (!state_)
        return;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->aborted = true;
        state_->changed.notify_all();
    }
    const uint64_t one = 1;
    ssize_t unused = write(state_->wake, &one, sizeof one);
    (void)unused;
}

void CLocalInput::Close()
{
    if (!state_)
        return;
    Abort();
    bool exited = false;
    {
        std::unique_lock<std::mutex> hold(state_->lock);
        exited = state_->changed.wait_for(hold, std::chrono::milliseconds(kStopWaitMs),
                                          [&] { return state_->exited; });
    }
    if (exited) {
        thread_.join();
    } else {
        // Its read is stuck in the kernel (a network file system that stopped answering): it holds
        // its own share of the state and ends by itself whenever that read returns.
        PinThisLibrary();
        thread_.detach();
    }
    state_.reset();
}
