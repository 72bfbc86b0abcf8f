// The fan-out core on its own, over real loopback connections: its queue, partial writes, the
// backlog limits, viewers leaving and hanging up, and tags going out as they are queued. Each
// case runs twice: with the writes handed to the kernel in batches, and one call at a time.
#include "fanout.h"
#include "flvformat.h"
#include "platform/socket.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testkit::Eventually;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the queue ----

// An entry whose queuedMs names it, holding its own reference to block.
fan::QueueEntry Named(fan::Block* block, int64_t name)
{
    block->AddRef();
    return fan::QueueEntry{block, name, {}, false};
}

// The names in the queue, front first.
std::vector<int64_t> Names(fan::BlockQueue& queue)
{
    std::vector<int64_t> names;
    for (size_t i = 0; i < queue.Size(); ++i)
        names.push_back(queue.At(i).queuedMs);
    return names;
}

std::vector<int64_t> Range(int64_t from, int64_t to)
{
    std::vector<int64_t> names;
    for (int64_t i = from; i < to; ++i)
        names.push_back(i);
    return names;
}

void PopAndRelease(fan::BlockQueue& queue, int count)
{
    for (int i = 0; i < count; ++i) {
        queue.Front().block->Release();
        queue.Pop();
    }
}

TEST(BlockQueue, WrapsGrowsWhileWrappedAndShrinksOnlyWhenEmptyAndLarge)
{
    fan::BlockRef block(fan::Block::Create(1));
    fan::BlockQueue queue;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(queue.Push(Named(block.get(), i)));
    PopAndRelease(queue, 6);
    // 4 left at the back of 16 places; the next 10 wrap round to the front.
    for (int i = 10; i < 20; ++i)
        ASSERT_TRUE(queue.Push(Named(block.get(), i)));
    EXPECT_EQ(queue.Capacity(), 16u);
    EXPECT_EQ(Names(queue), Range(6, 20));
    // Growing out of a wrapped ring keeps the order.
    for (int i = 20; i < 30; ++i)
        ASSERT_TRUE(queue.Push(Named(block.get(), i)));
    EXPECT_EQ(queue.Capacity(), 32u);
    EXPECT_EQ(Names(queue), Range(6, 30));

    // Storage is kept for steady streaming, and given back after a burst once empty.
    PopAndRelease(queue, 24);
    queue.Shrink();
    EXPECT_EQ(queue.Capacity(), 32u);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(queue.Push(Named(block.get(), i)));
    queue.Shrink();
    EXPECT_EQ(queue.Capacity(), 512u);
    PopAndRelease(queue, 300);
    queue.Shrink();
    EXPECT_EQ(queue.Capacity(), 0u);
    ASSERT_TRUE(queue.Push(Named(block.get(), 7)));
    EXPECT_EQ(Names(queue), std::vector<int64_t>{7});
}

TEST(BlockQueue, AppendKeepsTheOrderWhetherItSwapsOrCopies)
{
    fan::BlockRef block(fan::Block::Create(1));
    struct Case {
        const char* name;
        int alreadyThere;  // entries in the queue appended to
        int appended;
    };
    const Case cases[] = {
        {"into an empty queue: storage swapped", 0, 20},
        {"behind entries still unsent: copied", 5, 20},
        {"into an empty queue with more storage: copied", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fan::BlockQueue to, from;
        if (c.appended < 16) {
            // Give the receiving queue more storage than the other has.
            for (int i = 0; i < 40; ++i)
                ASSERT_TRUE(to.Push(Named(block.get(), -1)));
            PopAndRelease(to, 40);
        }
        for (int i = 0; i < c.alreadyThere; ++i)
            ASSERT_TRUE(to.Push(Named(block.get(), i)));
        for (int i = 0; i < c.appended; ++i)
            ASSERT_TRUE(from.Push(Named(block.get(), c.alreadyThere + i)));
        ASSERT_TRUE(to.Append(from));
        EXPECT_TRUE(from.Empty());
        EXPECT_EQ(Names(to), Range(0, c.alreadyThere + c.appended));
        // Both still push and pop as queues.
        ASSERT_TRUE(from.Push(Named(block.get(), 99)));
        EXPECT_EQ(Names(from), std::vector<int64_t>{99});
    }
}

// ---- viewers over loopback ----

// A whole tag record: header, body, PreviousTagSize; the body's bytes count up from seed.
Bytes TagBytes(uint8_t type, uint32_t ms, size_t bodyBytes, uint8_t seed)
{
    Bytes tag(flv::kTagHeaderBytes + bodyBytes + flv::kPreviousTagSizeBytes, 0);
    tag[0] = type;
    flv::SetDataSize(tag.data(), static_cast<uint32_t>(bodyBytes));
    flv::WriteTimestamp(tag.data(), ms);
    for (size_t i = 0; i < bodyBytes; ++i)
        tag[flv::kTagHeaderBytes + i] = static_cast<uint8_t>(seed + i);
    flv::PutBigEndian32(&tag[tag.size() - 4], static_cast<uint32_t>(flv::kTagHeaderBytes + bodyBytes));
    return tag;
}

fan::BlockRef Shared(const Bytes& bytes) { return fan::BlockRef(fan::Block::Gather({{bytes.data(), bytes.size()}})); }

// The tag as one viewer receives it, stamped with its own ms.
Bytes Stamped(Bytes tag, uint32_t ms)
{
    flv::WriteTimestamp(tag.data(), ms);
    return tag;
}

// A viewer that counts its own end; the fan-out deletes it when it goes.
struct CountedViewer : fan::Viewer {
    CountedViewer(SOCKET s, std::atomic<int>& gone) : fan::Viewer(s), gone_(gone) {}
    ~CountedViewer() override
    {
        CloseSocket(Socket());
        ++gone_;
    }
    std::atomic<int>& gone_;
};

// The far end of a viewer's connection; a thread collects what arrives while reading is on.
class Peer {
public:
    explicit Peer(SOCKET s, bool reading) : socket_(s), reading_(reading), thread_([this] { Collect(); }) {}
    ~Peer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (socket_ != INVALID_SOCKET)
            ::close(socket_);
    }
    Bytes Received()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return bytes_;
    }
    bool AwaitSize(size_t n)
    {
        return Eventually([&] { return Received().size() >= n; });
    }
    void StartReading() { reading_ = true; }
    void ShutdownSending() { ::shutdown(socket_, SHUT_WR); }
    // A plain close: the fan-out sees the same as a half-close until it sends something.
    void Close() { Stop(false); }
    // Leaves with a reset.
    void Reset() { Stop(true); }
    bool Ended() const { return ended_; }

private:
    void Stop(bool reset)
    {
        stop_ = true;
        thread_.join();
        if (reset) {
            linger hard{1, 0};
            setsockopt(socket_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(socket_);
        socket_ = INVALID_SOCKET;
    }
    void Collect()
    {
        uint8_t buffer[65536];
        while (!stop_) {
            if (!reading_ || !WaitReadable(socket_, 10)) {
                if (!reading_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            long got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                ended_ = true;
                return;
            }
            if (got > 0) {
                std::lock_guard<std::mutex> hold(mutex_);
                bytes_.insert(bytes_.end(), buffer, buffer + got);
            }
        }
    }

    SOCKET socket_;
    std::atomic<bool> reading_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    Bytes bytes_;
    std::thread thread_;
};

// A connection over loopback: the fan-out's end, then the viewer's. buffer: both ends' socket
// buffers asked for that size (the system keeps a small minimum), 0 the system's own.
std::pair<SOCKET, SOCKET> Connected(int buffer)
{
    SOCKET listener = ListenTcp("127.0.0.1", 0, 4);
    SOCKET far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (buffer)
        setsockopt(far, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(BoundPort(listener));
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(::connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SOCKET near = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    CloseSocket(listener);
    if (buffer)
        setsockopt(near, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    return {near, far};
}

// Buffers as small as the system allows, so that writes to a peer that does not read come back short
// at once.
constexpr int kSmallestBuffers = 4096;

class FanOutTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam()) {
            fan::Options options;
            options.threads = 1;
            fan::FanOut probe(options);
            if (!probe.Start() || !probe.WritesInBatches())
                GTEST_SKIP() << "this system does not take batched writes (io_uring)";
        }
    }

    void TearDown() override
    {
        if (fan) {
            fan->Stop();
            fan->Clear();
        }
    }

    void Start(fan::Options options = fan::Options())
    {
        options.threads = 1;  // every viewer on one sender thread, in one list
        options.batchedWrites = GetParam();
        fan = std::make_unique<fan::FanOut>(options);
        fan->OnDropped([this](size_t) { ++dropCalls; });
        ASSERT_TRUE(fan->Start());
        ASSERT_EQ(fan->WritesInBatches(), GetParam());
    }

    // A viewer added to the fan-out; its far end (small: the smallest socket buffers).
    Peer& AddViewer(bool reading = true, bool small = false, fan::Viewer** added = nullptr)
    {
        auto [near, far] = Connected(small ? kSmallestBuffers : 0);
        auto viewer = std::make_unique<CountedViewer>(near, gone);
        if (added)
            *added = viewer.get();
        EXPECT_EQ(fan->Add(std::move(viewer)), 0);
        peers.push_back(std::make_unique<Peer>(far, reading));
        return *peers.back();
    }

    // The tag to every listed viewer, stamped with ms; how many took it.
    int Broadcast(const fan::BlockRef& tag, uint32_t ms)
    {
        int took = 0;
        fan->ForEach([&](fan::Viewer& viewer) { took += viewer.QueueTag(tag.get(), ms) ? 1 : 0; });
        return took;
    }

    std::vector<SOCKET> Listed()
    {
        std::vector<SOCKET> sockets;
        fan->ForEach([&](fan::Viewer& viewer) { sockets.push_back(viewer.Socket()); });
        return sockets;
    }

    std::unique_ptr<fan::FanOut> fan;
    std::vector<std::unique_ptr<Peer>> peers;
    std::atomic<int> gone{0};
    std::atomic<int> dropCalls{0};
};

fan::Options Generous()
{
    fan::Options options;
    options.backlogMs = 60000;  // nothing is dropped for its age while a test looks at something else
    return options;
}

TEST_P(FanOutTest, TagsGoOutAsTheyAreQueuedAndThoseQueuedWhileAWriteWaitsFollowInOrder)
{
    Start(Generous());
    Peer& stalled = AddViewer(false, true);
    Peer& reader = AddViewer();
    Bytes toStalled, toReader;
    // One tag at a time: each reaches the reading viewer with nothing queued after it to push it
    // out, while the other viewer on the same sender thread cannot take even its first tag whole.
    for (uint32_t i = 0; i < 20; ++i) {
        Bytes tag = TagBytes(flv::kTagVideo, 0, i == 0 ? 256 * 1024 : 100 + i, static_cast<uint8_t>(i));
        ASSERT_EQ(Broadcast(Shared(tag), 40 * i), 2);
        Bytes stamped = Stamped(tag, 40 * i);
        toStalled.insert(toStalled.end(), stamped.begin(), stamped.end());
        toReader.insert(toReader.end(), stamped.begin(), stamped.end());
        ASSERT_TRUE(reader.AwaitSize(toReader.size())) << "tag " << i;
    }
    EXPECT_EQ(reader.Received(), toReader);
    // What queued up behind the blocked write goes out once the viewer reads, in order.
    stalled.StartReading();
    ASSERT_TRUE(stalled.AwaitSize(toStalled.size())) << stalled.Received().size();
    EXPECT_EQ(stalled.Received(), toStalled);
    EXPECT_EQ(gone, 0);
}

TEST_P(FanOutTest, ShortWritesResumeWhereTheyStoppedWithEveryByteInOrder)
{
    Start(Generous());
    Peer& peer = AddViewer(false, true);
    // Odd sizes, so that the short writes end at every kind of place: inside a viewer's own header,
    // inside a body, inside a block queued as it is.
    Bytes expected;
    const Bytes raw = {'r', 'a', 'w', 0, 1, 2, 3};
    fan::BlockRef rawBlock = Shared(raw);
    for (uint32_t i = 0; i < 300; ++i) {
        Bytes tag = TagBytes(i % 3 ? flv::kTagAudio : flv::kTagVideo, 5, 3001 + 7 * i, static_cast<uint8_t>(i));
        fan::BlockRef block = Shared(tag);
        // Past 24 bits, so the extended time stamp byte is the viewer's too.
        uint32_t ms = 0x01000000u + 33 * i;
        fan->ForEach([&](fan::Viewer& viewer) {
            if (i % 50 == 0) {
                ASSERT_TRUE(viewer.QueueRaw(rawBlock.get()));
            }
            ASSERT_TRUE(viewer.QueueTag(block.get(), ms));
        });
        if (i % 50 == 0)
            expected.insert(expected.end(), raw.begin(), raw.end());
        Bytes stamped = Stamped(tag, ms);
        expected.insert(expected.end(), stamped.begin(), stamped.end());
    }
    peer.StartReading();
    ASSERT_TRUE(peer.AwaitSize(expected.size())) << peer.Received().size() << " of " << expected.size();
    EXPECT_EQ(peer.Received(), expected);
}

TEST_P(FanOutTest, AViewerPastItsBacklogIsDroppedWhileTheOthersGetEveryTag)
{
    struct Case {
        const char* name;
        size_t backlogBytes;
        uint32_t backlogMs;
        size_t tagBytes;
    };
    const Case cases[] = {
        {"more bytes unsent than the bound: refused as it is queued", 256 * 1024, 60000, 64 * 1024},
        {"the oldest unsent byte too old", SIZE_MAX, 300, 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fan::Options options;
        options.backlogBytes = c.backlogBytes;
        options.backlogMs = c.backlogMs;
        Start(options);
        AddViewer(false, true);
        Peer& reader = AddViewer();
        Bytes expected;
        uint8_t seed = 0;
        auto send = [&] {
            Bytes tag = TagBytes(flv::kTagVideo, 0, c.tagBytes, seed++);
            int took = Broadcast(Shared(tag), seed);
            Bytes stamped = Stamped(tag, seed);
            expected.insert(expected.end(), stamped.begin(), stamped.end());
            EXPECT_TRUE(reader.AwaitSize(expected.size()));
            return took;
        };
        if (c.backlogBytes != SIZE_MAX) {
            // The socket buffers hold a few KB; beyond them the bound and the one largest tag it
            // always leaves room for are passed within a handful of tags more.
            const size_t tags = (c.backlogBytes + flv::kMaxDataSize) / c.tagBytes + 64;
            for (size_t i = 0; send() == 2; ++i)
                ASSERT_LT(i, tags);
        } else {
            EXPECT_EQ(send(), 2);
        }
        // The drop is over once it has been told: the count is lowered before that.
        ASSERT_TRUE(Eventually([&] { return dropCalls == 1; }));
        EXPECT_EQ(gone, 1);
        EXPECT_EQ(fan->Count(), 1u);
        EXPECT_EQ(send(), 1);
        EXPECT_EQ(reader.Received(), expected);

        fan->Stop();
        fan->Clear();
        peers.clear();
        gone = 0;
        dropCalls = 0;
    }
}

TEST_P(FanOutTest, AHalfClosedViewerKeepsReceivingWhileOneThatClosedIsLetGo)
{
    struct Case {
        const char* name;
        void (Peer::*leave)();
        bool tagsFlow;
        bool stays;
    };
    const Case cases[] = {
        {"half-closed, tags flowing", &Peer::ShutdownSending, true, true},
        // The first tag sent after the close is answered with a reset.
        {"closed, tags flowing", &Peer::Close, true, false},
        // Nothing tells it from a half-closed one, until nothing has been queued for a while.
        {"closed, nothing flowing", &Peer::Close, false, false},
        {"reset, nothing flowing", &Peer::Reset, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fan::Options options = Generous();
        options.hungUpIdleMs = 1000;
        Start(options);
        Peer& leaving = AddViewer();
        Peer& reader = AddViewer();
        Bytes expected;
        auto send = [&](uint32_t ms) {
            Bytes tag = TagBytes(flv::kTagAudio, 0, 200, static_cast<uint8_t>(ms));
            Broadcast(Shared(tag), ms);
            Bytes stamped = Stamped(tag, ms);
            expected.insert(expected.end(), stamped.begin(), stamped.end());
        };
        send(0);
        ASSERT_TRUE(leaving.AwaitSize(expected.size()));
        (leaving.*c.leave)();
        if (c.tagsFlow) {
            // A live stream's pace, for three times the idle time.
            for (int64_t end = MonotonicMs() + 3000, ms = 20; MonotonicMs() < end; ms += 20) {
                send(static_cast<uint32_t>(ms));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (c.stays) {
            ASSERT_TRUE(leaving.AwaitSize(expected.size())) << leaving.Received().size() << " of " << expected.size();
            EXPECT_EQ(leaving.Received(), expected);
            EXPECT_FALSE(leaving.Ended());
            EXPECT_EQ(gone, 0);
            EXPECT_EQ(fan->Count(), 2u);
        } else {
            EXPECT_TRUE(Eventually([&] { return dropCalls == 1; }));
            EXPECT_EQ(gone, 1);
            EXPECT_EQ(fan->Count(), 1u);
        }
        ASSERT_TRUE(reader.AwaitSize(expected.size()));
        EXPECT_EQ(reader.Received(), expected);

        fan->Stop();
        fan->Clear();
        peers.clear();
        gone = 0;
        dropCalls = 0;
    }
}

TEST_P(FanOutTest, AViewerLeavingFromTheMiddleOfTheListLeavesTheOthersListedAndServed)
{
    Start();
    fan::Viewer* added[4] = {};
    Peer& first = AddViewer(true, false, &added[0]);
    Peer& middle = AddViewer(true, false, &added[1]);
    Peer& last = AddViewer(true, false, &added[2]);
    SOCKET firstSocket = added[0]->Socket(), lastSocket = added[2]->Socket();
    auto sorted = [](std::vector<SOCKET> sockets) {
        std::sort(sockets.begin(), sockets.end());
        return sockets;
    };
    EXPECT_EQ(Listed().size(), 3u);
    middle.Reset();
    ASSERT_TRUE(Eventually([&] { return gone == 1; }));
    EXPECT_EQ(sorted(Listed()), sorted({firstSocket, lastSocket}));

    Bytes tag = TagBytes(flv::kTagVideo, 0, 500, 1);
    EXPECT_EQ(Broadcast(Shared(tag), 7), 2);
    Peer& joined = AddViewer(true, false, &added[3]);
    EXPECT_EQ(sorted(Listed()), sorted({firstSocket, lastSocket, added[3]->Socket()}));
    Bytes second = TagBytes(flv::kTagAudio, 0, 30, 2);
    EXPECT_EQ(Broadcast(Shared(second), 8), 3);

    Bytes both = Stamped(tag, 7);
    Bytes stampedSecond = Stamped(second, 8);
    both.insert(both.end(), stampedSecond.begin(), stampedSecond.end());
    for (Peer* peer : {&first, &last}) {
        ASSERT_TRUE(peer->AwaitSize(both.size()));
        EXPECT_EQ(peer->Received(), both);
    }
    ASSERT_TRUE(joined.AwaitSize(stampedSecond.size()));
    EXPECT_EQ(joined.Received(), stampedSecond);
    EXPECT_EQ(fan->Count(), 3u);
}

TEST_P(FanOutTest, ManyViewersWithLongQueuesGetEveryTagInOrder)
{
    // More pieces than one write takes, for more viewers than one batch's pieces cover: every
    // viewer's queue goes out over several writes, and the viewers over several batches.
    Start(Generous());
    std::vector<Peer*> readers;
    for (int i = 0; i < 20; ++i)
        readers.push_back(&AddViewer());
    Bytes expected;
    std::vector<fan::BlockRef> tags;
    for (uint32_t i = 0; i < 700; ++i) {
        Bytes tag = TagBytes(i % 3 ? flv::kTagAudio : flv::kTagVideo, 0, 40 + i % 97, static_cast<uint8_t>(i));
        tags.push_back(Shared(tag));
        Bytes stamped = Stamped(tag, 10 * i);
        expected.insert(expected.end(), stamped.begin(), stamped.end());
    }
    // All in one visit: the sender takes them in at once.
    fan->ForEach([&](fan::Viewer& viewer) {
        for (uint32_t i = 0; i < tags.size(); ++i)
            ASSERT_TRUE(viewer.QueueTag(tags[i].get(), 10 * i));
    });
    for (size_t i = 0; i < readers.size(); ++i) {
        ASSERT_TRUE(readers[i]->AwaitSize(expected.size())) << "viewer " << i << ": " << readers[i]->Received().size();
        EXPECT_EQ(readers[i]->Received(), expected) << "viewer " << i;
    }
    EXPECT_EQ(gone, 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, FanOutTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InBatches" : "OneCallAtATime";
                         });

// ---- batched writes the kernel finishes late ----

// What a test has the stand-in ring do, and what it did.
struct RingScript {
    unsigned refusedSubmit = 0;   // which Submit (from 1) is refused; 0: none
    unsigned takenOfRefused = 0;  // how many writes of that batch are taken before the refusal
    std::atomic<unsigned> submits{0};
    std::atomic<unsigned> finished{0};
};

// What the stand-in rings share: a descriptor that is readable while results wait to be taken, and a
// thread that looks at what the ring holds every millisecond (look, under the lock) and tells the
// results of the writes it finds finished.
class Teller {
public:
    explicit Teller(std::function<void(int64_t now)> look)
        : look_(std::move(look)), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), worker_([this] { Work(); })
    {
    }
    ~Teller()
    {
        stop_ = true;
        worker_.join();
        ::close(fd_);
    }
    int Fd() const { return fd_; }
    std::mutex& Lock() { return mutex_; }
    // Under the lock.
    void Tell(void* tag, int result) { done_.emplace_back(tag, result); }
    unsigned Take(void** tags, int* results, unsigned most)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        unsigned count = 0;
        for (; count < most && !done_.empty(); ++count) {
            tags[count] = done_.front().first;
            results[count] = done_.front().second;
            done_.pop_front();
        }
        uint64_t events;
        if (done_.empty())
            (void)!::read(fd_, &events, sizeof events);
        return count;
    }

    // The write carried out now, as a non-blocking sendmsg would: bytes sent, or minus the error.
    static int Carry(int socket, const msghdr* message)
    {
        Bytes bytes;
        for (size_t i = 0; i < message->msg_iovlen; ++i) {
            const auto* from = static_cast<const uint8_t*>(message->msg_iov[i].iov_base);
            bytes.insert(bytes.end(), from, from + message->msg_iov[i].iov_len);
        }
        ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent < 0 ? -errno : static_cast<int>(sent);
    }

private:
    void Work()
    {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> hold(mutex_);
            size_t before = done_.size();
            look_(MonotonicMs());
            uint64_t one = 1;
            if (done_.size() > before)
                (void)!::write(fd_, &one, sizeof one);
        }
    }

    std::function<void(int64_t now)> look_;
    const int fd_;
    std::mutex mutex_;
    std::deque<std::pair<void*, int>> done_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// Stands in for the kernel's ring as a kernel that waits for socket room behaves: it holds every
// write for a while and carries the writes out later on a thread of its own, the latest first,
// reading the message, its piece list and every byte only then. It refuses the batch the script
// names, after taking the first writes of it (as a kernel short of memory, or with its completion
// queue full, does).
class LateRing : public fan::SendRing {
public:
    LateRing(unsigned entries, RingScript& script) : entries_(entries), script_(script) {}

    int Fd() const override { return teller_.Fd(); }
    bool Queue(int socket, const msghdr* message, void* tag) override
    {
        if (refused_ || queued_.size() == entries_)
            return false;
        queued_.push_back(Held{socket, message, tag, 0});
        return true;
    }
    unsigned Submit() override
    {
        size_t taken = queued_.size();
        if (++script_.submits == script_.refusedSubmit) {
            taken = std::min<size_t>(taken, script_.takenOfRefused);
            refused_ = true;
        }
        std::lock_guard<std::mutex> hold(teller_.Lock());
        for (size_t i = 0; i < taken; ++i) {
            queued_[i].due = MonotonicMs() + kLateMs;
            held_.push_back(queued_[i]);
        }
        queued_.clear();
        return static_cast<unsigned>(taken);
    }
    unsigned Take(void** tags, int* results, unsigned most) override { return teller_.Take(tags, results, most); }

private:
    static constexpr int64_t kLateMs = 4;
    struct Held {
        int socket;
        const msghdr* message;
        void* tag;
        int64_t due;
    };

    void Look(int64_t now)
    {
        for (size_t i = held_.size(); i-- > 0;) {
            if (held_[i].due > now)
                continue;
            teller_.Tell(held_[i].tag, Teller::Carry(held_[i].socket, held_[i].message));
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
            ++script_.finished;
        }
    }

    const unsigned entries_;
    RingScript& script_;
    bool refused_ = false;
    std::vector<Held> queued_;  // the sender thread's
    std::vector<Held> held_;    // under the teller's lock
    Teller teller_{[this](int64_t now) { Look(now); }};  // last: its thread ends before the rest goes
};

TEST(LateBatchedWrites, EveryViewerGetsItsExactBytesAndEveryViewerIsFreedWithItsSocket)
{
    struct Case {
        const char* name;
        unsigned refusedSubmit;
        unsigned takenOfRefused;
    };
    const Case cases[] = {
        {"finished late and out of order", 0, 0},
        {"a batch refused whole", 3, 0},
        {"a batch refused after its first writes (completion queue full)", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingScript script;
        script.refusedSubmit = c.refusedSubmit;
        script.takenOfRefused = c.takenOfRefused;
        fan::Options options = Generous();
        options.threads = 1;
        options.openRing = [&script](unsigned writes) -> std::unique_ptr<fan::SendRing> {
            return std::make_unique<LateRing>(writes, script);
        };
        std::atomic<int> gone{0};
        fan::FanOut fan(options);
        ASSERT_TRUE(fan.Start());
        ASSERT_TRUE(fan.WritesInBatches());
        constexpr int kViewers = 8;
        constexpr int kLeaving = 3;  // resets while writes of its are held
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < kViewers; ++i) {
            auto [near, far] = Connected(0);
            ASSERT_EQ(fan.Add(std::make_unique<CountedViewer>(near, gone)), 0);
            peers.push_back(std::make_unique<Peer>(far, true));
        }
        // Tags come in small bursts while earlier writes are still held, so that every viewer's
        // queue grows (and moves) under a write the ring has not finished.
        Bytes expected;
        for (uint32_t i = 0; i < 240; ++i) {
            Bytes tag = TagBytes(i % 4 ? flv::kTagAudio : flv::kTagVideo, 0, 90 + (i * 677) % 4000, static_cast<uint8_t>(i));
            fan::BlockRef block = Shared(tag);
            fan.ForEach([&](fan::Viewer& viewer) { viewer.QueueTag(block.get(), 0x00FFFF00u + 21 * i); });
            Bytes stamped = Stamped(tag, 0x00FFFF00u + 21 * i);
            expected.insert(expected.end(), stamped.begin(), stamped.end());
            if (i == 120)
                peers[kLeaving]->Reset();
            if (i % 12 == 11)
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        for (int i = 0; i < kViewers; ++i) {
            if (i == kLeaving)
                continue;
            ASSERT_TRUE(peers[i]->AwaitSize(expected.size())) << "viewer " << i << ": " << peers[i]->Received().size();
            EXPECT_EQ(peers[i]->Received(), expected) << "viewer " << i;
        }
        EXPECT_TRUE(Eventually([&] { return gone == 1; })) << gone;
        EXPECT_GT(script.finished.load(), 0u);
        if (c.refusedSubmit) {
            EXPECT_GE(script.submits.load(), c.refusedSubmit);
            EXPECT_FALSE(fan.WritesInBatches());  // plain writes from the refusal on
        }
        fan.Stop();
        fan.Clear();
        fan.Clear();  // as every owner does: once itself, once on destruction
        EXPECT_EQ(gone, kViewers);
        EXPECT_EQ(fan.Count(), 0u);
        for (int i = 0; i < kViewers; ++i) {
            if (i != kLeaving) {
                EXPECT_TRUE(Eventually([&] { return peers[i]->Ended(); })) << "viewer " << i << "'s socket still open";
            }
        }
    }
}

// Stands in for a kernel that hands results back late: it carries each write out as it is handed
// over (or, told so, not at all), and tells the result only once the socket has drained, some time
// after its room came back, so that the socket's one edge of room goes by while the write is held.
class StaleRing : public fan::SendRing {
public:
    // told: the result to tell in place of the real one; kCarried tells what the write did.
    static constexpr int kCarried = INT32_MIN;
    explicit StaleRing(int told) : told_(told) {}

    int Fd() const override { return teller_.Fd(); }
    bool Queue(int socket, const msghdr* message, void* tag) override
    {
        queued_.push_back(Held{socket, tag, told_ == kCarried ? Teller::Carry(socket, message) : told_, 0});
        return true;
    }
    unsigned Submit() override
    {
        std::lock_guard<std::mutex> hold(teller_.Lock());
        held_.insert(held_.end(), queued_.begin(), queued_.end());
        unsigned taken = static_cast<unsigned>(queued_.size());
        queued_.clear();
        return taken;
    }
    unsigned Take(void** tags, int* results, unsigned most) override { return teller_.Take(tags, results, most); }

private:
    // How long after the socket drained the result is told: time for the sender thread to see the
    // edge of room first.
    static constexpr int64_t kAfterDrainedMs = 20;
    struct Held {
        int socket;
        void* tag;
        int result;
        int64_t drainedMs;  // when its socket was first seen with nothing unsent; 0: not yet
    };

    void Look(int64_t now)
    {
        for (size_t i = 0; i < held_.size();) {
            Held& write = held_[i];
            int unsent = 0;
            if (write.drainedMs == 0 && ::ioctl(write.socket, SIOCOUTQ, &unsent) == 0 && unsent == 0)
                write.drainedMs = now;
            if (write.drainedMs == 0 || now - write.drainedMs < kAfterDrainedMs) {
                ++i;
                continue;
            }
            teller_.Tell(write.tag, write.result);
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    const int told_;
    std::vector<Held> queued_;  // the sender thread's
    std::vector<Held> held_;    // under the teller's lock
    Teller teller_{[this](int64_t now) { Look(now); }};  // last: its thread ends before the rest goes
};

TEST(LateBatchedWrites, AReadingViewerWhoseResultsComeBackAfterItsSocketDrainedIsServedOrDropped)
{
    struct Case {
        const char* name;
        int told;
        bool served;  // else dropped
    };
    const Case cases[] = {
        {"short, told after the socket drained", StaleRing::kCarried, true},
        {"nothing sent, told as 0 on a socket with room", 0, true},
        {"told -EAGAIN on a socket with room", -EAGAIN, true},
        {"told -EINTR", -EINTR, true},
        {"told an error: let go", -ECONNRESET, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fan::Options options = Generous();  // a stall is not cut short by the backlog limit
        options.threads = 1;
        options.openRing = [&c](unsigned) -> std::unique_ptr<fan::SendRing> { return std::make_unique<StaleRing>(c.told); };
        std::atomic<int> gone{0};
        fan::FanOut fan(options);
        ASSERT_TRUE(fan.Start());
        ASSERT_TRUE(fan.WritesInBatches());
        auto [near, far] = Connected(16 * 1024);
        Peer peer(far, true);
        ASSERT_EQ(fan.Add(std::make_unique<CountedViewer>(near, gone)), 0);
        Bytes expected;
        std::vector<fan::BlockRef> tags;
        for (uint32_t i = 0; i < 4; ++i) {
            Bytes tag = TagBytes(flv::kTagVideo, 0, 200 * 1024, static_cast<uint8_t>(i));
            tags.push_back(Shared(tag));
            Bytes stamped = Stamped(tag, 40 * i);
            expected.insert(expected.end(), stamped.begin(), stamped.end());
        }
        int64_t start = MonotonicMs();
        fan.ForEach([&](fan::Viewer& viewer) {
            for (uint32_t i = 0; i < tags.size(); ++i)
                viewer.QueueTag(tags[i].get(), 40 * i);
        });
        if (c.served) {
            // Within a second; five times that, for a machine busy with other work.
            ASSERT_TRUE(Eventually([&] { return peer.Received().size() >= expected.size(); }, 5000))
                << peer.Received().size() << " of " << expected.size() << " bytes";
            EXPECT_EQ(peer.Received(), expected) << "in " << MonotonicMs() - start << " ms";
            EXPECT_EQ(gone, 0);
        } else {
            EXPECT_TRUE(Eventually([&] { return gone == 1 && peer.Ended(); }));
            EXPECT_EQ(fan.Count(), 0u);
        }
        fan.Stop();
        fan.Clear();
    }
}

// ---- sender threads ----

TEST(SenderThreads, OnePerTwoOfTheProcessorsTheProcessMayRunOn)
{
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    struct Case {
        size_t cpus;
        int threads;
    };
    const Case cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}};
    for (const Case& c : cases) {
        if (c.cpus > cpus.size())
            continue;  // more than this process may run on
        SCOPED_TRACE(std::to_string(c.cpus) + " processors");
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        for (size_t i = 0; i < c.cpus; ++i)
            CPU_SET(cpus[i], &pinned);
        ASSERT_EQ(::sched_setaffinity(0, sizeof pinned, &pinned), 0);
        fan::FanOut fan;
        bool started = fan.Start();
        ::sched_setaffinity(0, sizeof allowed, &allowed);
        ASSERT_TRUE(started);
        EXPECT_EQ(fan.Settings().threads, c.threads);
        EXPECT_EQ(fan.Threads(), c.threads);
    }
}

TEST(SenderThreads, AFanOutStartedShortOfDescriptorsGrowsToItsThreadsAndRingsOnceTheyAreFree)
{
    {
        fan::Options options;
        options.threads = 1;
        fan::FanOut probe(options);
        if (!probe.Start() || !probe.WritesInBatches())
            GTEST_SKIP() << "this system does not take batched writes (io_uring)";
    }
    // A descriptor limit just above what is open, every descriptor under it taken but the two one
    // sender thread needs: its ring cannot open, nor can a second thread start.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::eventfd(0, EFD_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    ASSERT_GE(taken.size(), 2u) << "the test process already holds nearly " << lowered.rlim_cur << " descriptors";
    for (int i = 0; i < 2; ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    fan::Options options = Generous();
    options.threads = 3;
    fan::FanOut fan(options);
    bool started = fan.Start();
    int threadsShort = fan.Threads();
    bool batchingShort = fan.WritesInBatches();
    for (int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(started);
    EXPECT_EQ(threadsShort, 1);
    EXPECT_FALSE(batchingShort);

    // Viewers keep coming and tags keep flowing: the fan-out grows back.
    std::atomic<int> gone{0};
    std::vector<std::unique_ptr<Peer>> peers;
    fan::BlockRef tag = Shared(TagBytes(flv::kTagAudio, 0, 100, 1));
    auto grown = [&] {
        auto [near, far] = Connected(0);
        peers.push_back(std::make_unique<Peer>(far, true));
        if (fan.Add(std::make_unique<CountedViewer>(near, gone)) != 0)
            return false;
        fan.ForEach([&](fan::Viewer& viewer) { viewer.QueueTag(tag.get(), 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return fan.Threads() == 3 && fan.WritesInBatches();
    };
    EXPECT_TRUE(Eventually(grown)) << fan.Threads() << " threads, in batches: " << fan.WritesInBatches();
    // And every viewer still gets its tags, on whichever thread it landed.
    size_t viewers = peers.size();
    Bytes last = TagBytes(flv::kTagVideo, 0, 300, 2);
    EXPECT_EQ(static_cast<size_t>([&] {
        int took = 0;
        fan::BlockRef block = Shared(last);
        fan.ForEach([&](fan::Viewer& viewer) { took += viewer.QueueTag(block.get(), 9) ? 1 : 0; });
        return took;
    }()), viewers);
    Bytes stamped = Stamped(last, 9);
    for (size_t i = 0; i < viewers; ++i) {
        ASSERT_TRUE(Eventually([&] {
            Bytes got = peers[i]->Received();
            return got.size() >= stamped.size() && std::equal(stamped.begin(), stamped.end(), got.end() - static_cast<std::ptrdiff_t>(stamped.size()));
        })) << "viewer " << i;
    }
    EXPECT_EQ(gone, 0);
    fan.Stop();
    fan.Clear();
}

}  // namespace
