// The fan-out's sender passes under load: one sender thread, many loopback viewers, a 500-byte tag
// every 13.7 ms. Measures the longest pass of writes, how long after a viewer stops reading it is
// dropped, and how long after a paused viewer reads again it gets a tag queued after that moment.
//
// Usage: fanout_passbench [viewers=6000] [seconds=20]

#include "fanout.h"
#include "flvformat.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kTagBytes = 500;
constexpr int64_t kTagPeriodUs = 13700;
constexpr int64_t kReadBeforeStopMs = 2000;  // the stopping and pausing viewers read this long first
constexpr int64_t kPauseMs = 2500;           // within the 4 s limit: the paused viewer is not dropped

std::atomic<int64_t> stoppedDroppedMs{0};

class BenchViewer : public fan::Viewer {
public:
    BenchViewer(SOCKET s, bool watched) : fan::Viewer(s), watched_(watched) {}
    ~BenchViewer() override
    {
        if (watched_)
            stoppedDroppedMs = MonotonicMs();
        CloseSocket(Socket());
    }

private:
    bool watched_;
};

// A connected loopback pair: near (the fan-out's side) and far (the reader's).
bool Pair(SOCKET listener, uint16_t port, bool small, SOCKET* near, SOCKET* far)
{
    *far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 4096;
    if (small)
        setsockopt(*far, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (::connect(*far, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return false;
    *near = AcceptTcp(listener);
    if (*near == INVALID_SOCKET)
        return false;
    if (small)
        setsockopt(*near, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return true;
}

// Reads and forgets everything the far ends get.
void Drain(const std::vector<SOCKET>& sockets, const std::atomic<bool>& stop)
{
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (SOCKET s : sockets) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = s;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, s, &event);
    }
    epoll_event events[512];
    static thread_local uint8_t buffer[65536];
    while (!stop) {
        int n = ::epoll_wait(epoll, events, 512, 100);
        for (int i = 0; i < n; ++i)
            while (::recv(events[i].data.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
    }
    ::close(epoll);
}

// The tag records' queue times (body bytes 1-8), as they arrive.
struct TagReader {
    std::vector<uint8_t> pending;
    // Appends bytes; calls seen(queuedUs) for every whole tag.
    template <typename Fn>
    void Add(const uint8_t* p, size_t n, Fn seen)
    {
        pending.insert(pending.end(), p, p + n);
        size_t at = 0;
        while (pending.size() - at >= kTagBytes) {
            int64_t queued;
            std::memcpy(&queued, &pending[at + flv::kTagHeaderBytes + 1], sizeof queued);
            seen(queued);
            at += kTagBytes;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

}  // namespace

int main(int argc, char** argv)
{
    int viewers = argc > 1 ? std::atoi(argv[1]) : 6000;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(2 * viewers + 64)) {
        std::fprintf(stderr, "needs %d descriptors, has %llu\n", 2 * viewers + 64,
                     static_cast<unsigned long long>(files.rlim_cur));
        return 1;
    }

    fan::Options options;
    options.threads = 1;
    fan::FanOut fan(options);
    if (!fan.Start())
        return 1;
    SOCKET listener = ListenTcp("127.0.0.1", 0, kMaxListenBacklog);
    uint16_t port = BoundPort(listener);
    std::vector<SOCKET> drained;
    SOCKET stoppingFar = INVALID_SOCKET, pausingFar = INVALID_SOCKET;
    for (int i = 0; i < viewers; ++i) {
        // The first two: the viewer that stops reading and the one that pauses, with the smallest
        // buffers, so that their sockets fill within a fraction of a second.
        bool special = i < 2;
        SOCKET near, far;
        if (!Pair(listener, port, special, &near, &far)) {
            std::fprintf(stderr, "viewer %d: %s\n", i, std::strerror(errno));
            return 1;
        }
        if (i == 0)
            stoppingFar = far;
        else if (i == 1)
            pausingFar = far;
        else
            drained.push_back(far);
        if (int error = fan.Add(std::make_unique<BenchViewer>(near, i == 0))) {
            std::fprintf(stderr, "viewer %d: %s\n", i, std::strerror(error));
            return 1;
        }
    }
    CloseSocket(listener);

    std::atomic<bool> stop{false};
    std::vector<std::thread> drainers;
    size_t half = drained.size() / 2;
    drainers.emplace_back(Drain, std::vector<SOCKET>(drained.begin(), drained.begin() + half), std::cref(stop));
    drainers.emplace_back(Drain, std::vector<SOCKET>(drained.begin() + half, drained.end()), std::cref(stop));

    // The stopping and the pausing viewer, read by hand.
    int64_t stoppedAtMs = 0;
    int64_t resumedAtUs = 0, freshAfterUs = -1, firstWriteAfterUs = -1;
    std::thread watcher([&] {
        TagReader pausing;
        uint8_t buffer[65536];
        int64_t begin = MonotonicMs();
        auto readSome = [&](SOCKET s, bool parse) {
            long n;
            while ((n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                if (parse)
                    pausing.Add(buffer, static_cast<size_t>(n), [&](int64_t queuedUs) {
                        if (resumedAtUs && freshAfterUs < 0 && queuedUs > resumedAtUs)
                            freshAfterUs = MonotonicUs() - resumedAtUs;
                    });
            }
        };
        while (!stop && MonotonicMs() - begin < kReadBeforeStopMs) {
            readSome(stoppingFar, false);
            readSome(pausingFar, true);
            usleep(1000);
        }
        stoppedAtMs = MonotonicMs();
        usleep(kPauseMs * 1000);
        resumedAtUs = MonotonicUs();
        // What the kernel held for it comes at once; the next bytes are the first the sender wrote
        // after the pause.
        readSome(pausingFar, true);
        while (!stop) {
            if (WaitReadable(pausingFar, 100)) {
                if (firstWriteAfterUs < 0)
                    firstWriteAfterUs = MonotonicUs() - resumedAtUs;
                readSome(pausingFar, true);
            }
        }
    });

    // The producer: one block per tag, queued for every viewer with its time.
    int64_t startUs = MonotonicUs();
    int64_t next = startUs;
    uint32_t count = 0;
    int64_t longestForEachUs = 0;
    while (MonotonicUs() - startUs < int64_t{seconds} * 1000000) {
        fan::BlockRef tag(fan::Block::Create(kTagBytes));
        uint8_t* p = tag->Data();
        std::memset(p, 0, kTagBytes);
        flv::PutTagHeader(p, flv::kTagAudio, kTagBytes - flv::kTagHeaderBytes - flv::kPreviousTagSizeBytes, 0);
        p[flv::kTagHeaderBytes] = 0x2F;
        int64_t now = MonotonicUs();
        std::memcpy(p + flv::kTagHeaderBytes + 1, &now, sizeof now);
        flv::PutBigEndian32(p + kTagBytes - 4, kTagBytes - 4);
        fan.ForEach([&](fan::Viewer& viewer) { viewer.QueueTag(tag.get(), count * 14); });
        longestForEachUs = std::max(longestForEachUs, MonotonicUs() - now);
        ++count;
        next += kTagPeriodUs;
        int64_t wait = next - MonotonicUs();
        if (wait > 0)
            usleep(static_cast<useconds_t>(wait));
    }
    stop = true;
    watcher.join();
    for (std::thread& drainer : drainers)
        drainer.join();
    fan.Stop();
    size_t left = fan.Count();
    fan.Clear();

    int64_t dropped = stoppedDroppedMs.load();
    std::printf("viewers=%d seconds=%d tags=%u longest_pass_ms=%.1f longest_queue_call_ms=%.1f "
                "stopped_viewer_dropped_after_ms=%lld paused_viewer_first_write_after_ms=%.1f "
                "paused_viewer_tag_queued_after_resume_after_ms=%.1f viewers_left=%zu\n",
                viewers, seconds, count, fan.LongestPassUs() / 1000.0, longestForEachUs / 1000.0,
                dropped ? static_cast<long long>(dropped - stoppedAtMs) : -1LL,
                firstWriteAfterUs < 0 ? -1.0 : firstWriteAfterUs / 1000.0, freshAfterUs < 0 ? -1.0 : freshAfterUs / 1000.0, left);
    for (SOCKET s : drained)
        CloseSocket(s);
    CloseSocket(stoppingFar);
    CloseSocket(pausingFar);
    return 0;
}
