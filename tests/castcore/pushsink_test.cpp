#include "flvengine.h"
#include "flvfilefill.h"
#include "flvparse.h"
#include "netpeers.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "pushsink.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using netpeers::Listener;
using testkit::Eventually;

namespace {

// While set, sockets connected to this port cannot be watched: as a system out of epoll watches
// refuses them.
std::atomic<int> unwatchablePeerPort{0};

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event)
{
    using Real = int (*)(int, int, int, epoll_event*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "epoll_ctl"));
    int port = unwatchablePeerPort.load();
    if (port != 0 && op == EPOLL_CTL_ADD) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            errno = ENOSPC;
            return -1;
        }
    }
    return real(epfd, op, fd, event);
}

namespace {

class PushSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stream.SetAudioFormat(2, 44100);
        auto& p = stream.params;
        p.pushMode = 1;
        CopyText(p.host, "127.0.0.1");
        p.haveAudio = 1;
        p.haveVideo = 1;
        writer.Init(&p);
        p.flvEngine = &writer;
        sink = std::make_unique<CPushSink>(&stream.params);
    }
    void TearDown() override { sink->Stop(); }

    int Connected() { return LoadShared(stream.params.pushConnected); }
    // Delivers audio until received() tells that the relay got bytes (a delivery has gone out on a
    // connection the connector made).
    template <class Received>
    bool DeliverUntilReceived(const uint8_t* frame, int n, Received received)
    {
        return Eventually([&] {
            sink->SendAudio(frame, n, MonotonicUs());
            return received();
        });
    }

    // The stream of the relay's index-th connection once it holds at least tags records.
    flvparse::Stream StreamOf(Listener& relay, size_t index, size_t tags)
    {
        flvparse::Stream s;
        EXPECT_TRUE(Eventually([&] {
            auto connection = relay.Connection(index);
            return connection && (s = flvparse::Parse(connection->Bytes())).tags.size() >= tags;
        }));
        EXPECT_EQ(s.error, "");
        return s;
    }

    TestStream stream;
    CFlvEngine writer;
    std::unique_ptr<CPushSink> sink;
};

// Runs fn and tells how long it took.
template <class Fn>
int64_t TimeOf(Fn fn)
{
    int64_t start = MonotonicMs();
    fn();
    return MonotonicMs() - start;
}

TEST_F(PushSinkTest, RelayDownAtStartThenUpGetsAFreshStreamWhileDeliveriesNeverWait)
{
    uint16_t port = testkit::FreePort();
    stream.params.port = port;
    EXPECT_LT(TimeOf([&] { sink->Start(); }), 1500);
    ASSERT_TRUE(Eventually([&] { return stream.status.Last() == "Connection refused"; }));
    EXPECT_EQ(Connected(), 0);
    // While the link is down every delivery is dropped at once, and the connector tries about once
    // a second.
    const uint8_t a[] = {0xA}, c[] = {0xC};
    int64_t longest = 0;
    int64_t start = MonotonicMs();
    while (MonotonicMs() - start < 2500)
        longest = std::max(longest, TimeOf([&] { sink->SendAudio(a, 1, MonotonicUs()); }));
    EXPECT_LT(longest, 1000);
    size_t attempts = stream.status.Texts().size();
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 5u);

    Listener relay(port);
    ASSERT_TRUE(relay.Listening());
    int64_t down = MonotonicMs();
    ASSERT_TRUE(Eventually([&] { return Connected() == 1; }));
    EXPECT_LT(MonotonicMs() - down, 5 * int64_t(kPushRetryMs));
    EXPECT_EQ(stream.status.Last(), "");
    sink->SendAudio(c, 1, MonotonicUs());
    auto s = StreamOf(relay, 0, 2);
    ASSERT_EQ(s.tags.size(), 2u);
    EXPECT_EQ(s.tags[0].type, 0x12);
    EXPECT_EQ(s.tags[1].Payload(), std::vector<uint8_t>(c, c + 1));
    EXPECT_LT(s.tags[1].Time(), 10000u);
}

TEST_F(PushSinkTest, RelayThatDropsTheLinkGetsANewStreamOnTheNextConnection)
{
    Listener relay;
    stream.params.port = relay.Port();
    sink->Start();
    ASSERT_TRUE(Eventually([&] { return Connected() == 1; }));
    const uint8_t key[] = {0x65, 1}, audio[] = {0xA0};
    sink->SendVideo(key, 2, 1, MonotonicUs());
    StreamOf(relay, 0, 2);
    sink->client.connectTime -= 9000LL * 1000;  // the first connection is 9 s old

    // The reset is noticed by the link's sender, without a delivery.
    // (The link shows down only until the connector is back, which may be at once.)
    size_t told = stream.status.Texts().size();
    relay.Connection(0)->Abort();
    ASSERT_TRUE(Eventually([&] { return stream.status.Texts().size() > told; }));
    std::string text = stream.status.Texts()[told];
    EXPECT_TRUE(text == "Connection reset by peer" || text == "Broken pipe") << text;

    // The connector makes a new connection; the first delivery on it opens a new stream.
    ASSERT_TRUE(Eventually([&] { return Connected() == 1; }));
    sink->SendAudio(audio, 1, MonotonicUs());
    sink->SendVideo(key, 2, 1, MonotonicUs());
    auto s = StreamOf(relay, 1, 3);
    ASSERT_EQ(s.tags.size(), 3u);
    EXPECT_EQ(s.tags[0].type, 0x12);
    EXPECT_EQ(s.tags[1].Payload(), std::vector<uint8_t>(audio, audio + 1));
    EXPECT_EQ(s.tags[2].body[0], 0x12);
    EXPECT_LT(s.tags[2].Time(), 9000u);
}

// A relay that resets every link a second after taking it: the next link is there within half a second
// of each reset, each a new stream, and the status line gives the reason until the link is up again.
TEST_F(PushSinkTest, ALinkTheRelayResetsIsMadeAgainAtOnceAndItsReasonStandsUntilTheLinkIsUp)
{
    Listener relay;
    stream.params.port = relay.Port();
    sink->Start();
    std::atomic<bool> delivering{true};
    std::thread encoder([&] {
        const uint8_t audio[] = {0xA0};
        while (delivering) {
            sink->SendAudio(audio, 1, MonotonicUs());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    constexpr size_t kResets = 3;
    std::vector<int64_t> gaps;
    for (size_t i = 0; i < kResets; ++i) {
        ASSERT_TRUE(Eventually([&] { return relay.Count() > i; }));
        int64_t taken = MonotonicMs();
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));
        auto s = flvparse::Parse(relay.Connection(i)->Bytes());
        EXPECT_EQ(s.error, "");
        EXPECT_GT(s.tags.size(), 1u) << "link " << i << " carried no stream";
        relay.Connection(i)->Abort();
        int64_t reset = MonotonicMs();
        ASSERT_TRUE(Eventually([&] { return relay.Count() > i + 1; }, 20000));
        gaps.push_back(MonotonicMs() - reset);
        RecordProperty("reset" + std::to_string(i) + "Ms", int(reset - taken));
    }
    ASSERT_TRUE(Eventually([&] { return Connected() == 1; }));
    delivering = false;
    encoder.join();
    for (size_t i = 0; i < gaps.size(); ++i) {
        std::printf("link %zu: the next one %lld ms after its reset\n", i, static_cast<long long>(gaps[i]));
        EXPECT_LT(gaps[i], 500) << "link " << i;
    }
    // Nothing at the first link; then each reset's reason, cleared by the next link up.
    auto texts = stream.status.Texts();
    ASSERT_EQ(texts.size(), 2 * kResets);
    for (size_t i = 0; i < texts.size(); i += 2) {
        EXPECT_TRUE(texts[i] == "Connection reset by peer" || texts[i] == "Broken pipe") << texts[i];
        EXPECT_EQ(texts[i + 1], "");
    }
}

// A link the sender cannot take on is reported with the system's own reason, not as a time-out; the
// connector makes the next one, which carries the stream.
TEST_F(PushSinkTest, ALinkTheSenderCannotTakeIsReportedWithItsOwnErrorAndTheNextOneFlows)
{
    Listener relay;
    stream.params.port = relay.Port();
    unwatchablePeerPort = relay.Port();
    sink->Start();
    const uint8_t audio[] = {0xA0};
    auto said = [&](const char* text) {
        auto texts = stream.status.Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    ASSERT_TRUE(Eventually([&] {
        sink->SendAudio(audio, 1, MonotonicUs());
        return said("No space left on device");
    })) << stream.status.Last();
    unwatchablePeerPort = 0;
    EXPECT_FALSE(said("Connection timed out"));
    ASSERT_TRUE(DeliverUntilReceived(audio, 1, [&] { return relay.Count() >= 2 && relay.Connection(1)->Bytes().size() > 0; }));
    EXPECT_EQ(Connected(), 1);
    auto s = StreamOf(relay, 1, 2);
    EXPECT_EQ(s.tags[0].type, 0x12);
    EXPECT_EQ(s.tags[1].Payload(), std::vector<uint8_t>(audio, audio + 1));
}

TEST_F(PushSinkTest, HostAsDottedTextOrNameAndOnlyTheLowSixteenBitsOfThePort)
{
    Listener relay;
    struct Case {
        const char* host;
        int32_t port;
    } cases[] = {
        {"127.0.0.1", relay.Port()},
        {"localhost", relay.Port()},
        {"127.0.0.1", relay.Port() + 65536 * 3},
    };
    size_t connections = 0;
    const uint8_t audio[] = {0xA0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        CopyText(stream.params.host, c.host);
        stream.params.port = c.port;
        sink->Start();
        EXPECT_TRUE(Eventually([&] { return Connected() == 1; })) << stream.status.Last();
        ++connections;
        EXPECT_TRUE(Eventually([&] { return relay.Count() == connections; }));
        EXPECT_TRUE(DeliverUntilReceived(audio, 1, [&] { return relay.Connection(connections - 1)->Size() > 0; }));
        sink->Stop();
        EXPECT_EQ(Connected(), 0);
        EXPECT_TRUE(Eventually([&] { return relay.Connection(connections - 1)->Ended(); }));
    }
}

// A listener whose queue is full: connection requests to it go unanswered until it accepts.
class FullListener {
public:
    FullListener() : socket_(ListenTcp("127.0.0.1", 0, 0))
    {
        for (int i = 0; i < 64 && !unanswered; ++i) {
            SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), Port(), 300);
            if (s == INVALID_SOCKET)
                unanswered = LastSocketError() == ETIMEDOUT;
            else
                queued_.push_back(s);
        }
    }
    ~FullListener()
    {
        ShutdownSocket(socket_);
        if (thread_.joinable())
            thread_.join();
        for (SOCKET s : queued_)
            CloseSocket(s);
        CloseSocket(socket_);
    }
    uint16_t Port() const { return BoundPort(socket_); }
    // From now on every connection is taken and read; the queue's own ones are let go.
    void StartAccepting()
    {
        for (SOCKET s : queued_)
            CloseSocket(s);
        queued_.clear();
        thread_ = std::thread([this] {
            for (SOCKET s; (s = AcceptTcp(socket_)) != INVALID_SOCKET;) {
                std::lock_guard<std::mutex> hold(mutex_);
                readers_.push_back(std::make_unique<netpeers::Reader>(s));
            }
        });
    }
    // Bytes have come on a connection it took.
    bool Received()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& reader : readers_) {
            if (reader->Size() > 0)
                return true;
        }
        return false;
    }

    bool unanswered = false;

private:
    SOCKET socket_;
    std::vector<SOCKET> queued_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<netpeers::Reader>> readers_;
    std::thread thread_;
};

// What a relay that cannot be reached costs: the connector's waits, never a delivery's, and never
// more than a second of Stop; once the relay can be reached the stream flows within about two seconds.
TEST_F(PushSinkTest, UnreachableRelayNeitherHoldsDeliveriesNorStopAndFlowsOnceReachable)
{
    for (bool byName : {true, false}) {
        SCOPED_TRACE(byName ? "a name that does not resolve" : "a listener that never accepts");
        FullListener full;
        if (!full.unanswered) {
            ADD_FAILURE() << "this system answers connections beyond a full listen queue";
            return;
        }
        Listener named;
        auto& status = stream.status;
        status.Clear();
        CopyText(stream.params.host, byName ? "no-such-host.invalid" : "127.0.0.1");
        stream.params.port = byName ? named.Port() : full.Port();
        const uint8_t key[] = {0x65, 1};
        for (int round = 0; round < 2; ++round) {
            EXPECT_LT(TimeOf([&] { sink->Start(); }), 1500);
            ASSERT_TRUE(Eventually([&] { return !status.Texts().empty(); }));
            EXPECT_NE(status.Last(), "");
            if (!byName) {
                EXPECT_EQ(status.Last(), "Connection timed out");
            }
            int64_t longest = 0;
            int64_t start = MonotonicMs();
            while (MonotonicMs() - start < 1500)
                longest = std::max(longest, TimeOf([&] { sink->SendVideo(key, 2, 1, MonotonicUs()); }));
            EXPECT_LT(longest, 1000);
            EXPECT_EQ(Connected(), 0);
            // Stopped while the connector waits for the lookup or the connect; then once more with
            // the relay coming within reach.
            if (round == 0) {
                EXPECT_LT(TimeOf([&] { sink->Stop(); }), 1000);
            }
        }
        int64_t reachable = MonotonicMs();
        if (byName)
            CopyText(stream.params.host, "127.0.0.1");
        else
            full.StartAccepting();
        ASSERT_TRUE(Eventually([&] { return Connected() == 1; }));
        int64_t linked = MonotonicMs() - reachable;
        EXPECT_LT(linked, 5 * 2000) << "ms until the link was up";
        if (byName) {
            EXPECT_TRUE(DeliverUntilReceived(key, 2, [&] { return named.Count() == 1 && named.Connection(0)->Size() > 0; }));
        } else {
            EXPECT_TRUE(DeliverUntilReceived(key, 2, [&] { return full.Received(); }));
        }
        sink->Stop();
    }
}

// A relay that accepts and never reads: no delivery waits for it and neither does Stop; once it has
// taken nothing for the send limit the link is dropped (reset, so the kernel lets go of what it
// held) with the system's text, the link shows down, and the connector makes a new one.
TEST_F(PushSinkTest, RelayThatNeverReadsHoldsNoDeliveryNorStopAndIsDroppedAfterTheSendLimit)
{
    int small = 4096;
    auto listen = [&](uint16_t port) {
        SOCKET listener = ListenTcp("127.0.0.1", port, 4);
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return listener;
    };
    // 64 KB frames, 25 a second as an encoder delivers them (about 1.6 MB/s): the kernel's buffers
    // fill within a few seconds, and the send limit's worth stays below the backlog's byte bound.
    std::vector<uint8_t> frame(64 * 1024, 0x33);
    int64_t longest = 0;
    auto deliverWhile = [&](auto more) {
        int64_t start = MonotonicMs();
        for (int n = 0; more() && MonotonicMs() - start < 60000; ++n) {
            longest = std::max(longest,
                               TimeOf([&] { sink->SendVideo(frame.data(), int(frame.size()), 1, MonotonicUs()); }));
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(40));
        }
    };
    auto timedOut = [&] {
        auto texts = stream.status.Texts();
        return std::find(texts.begin(), texts.end(), "Connection timed out") != texts.end();
    };

    SOCKET listener = listen(0);
    uint16_t port = BoundPort(listener);
    stream.params.port = port;
    sink->Start();
    ASSERT_TRUE(Eventually([&] { return Connected() == 1; }));
    SOCKET stalled = ::accept(listener, nullptr, nullptr);  // never read
    ASSERT_NE(stalled, INVALID_SOCKET);
    // Gone, so that the link stays down after the drop.
    CloseSocket(listener);
    int64_t start = MonotonicMs();
    deliverWhile([&] { return !timedOut(); });
    ASSERT_TRUE(timedOut());
    RecordProperty("droppedAfterMs", int(MonotonicMs() - start));
    EXPECT_GE(MonotonicMs() - start, int64_t(kSendTimeoutMs)) << "dropped before it could have taken nothing for the limit";
    EXPECT_TRUE(Eventually([&] { return Connected() == 0; }));
    EXPECT_LT(longest, 1000) << "a delivery waited for the relay";
    pollfd reset{stalled, POLLIN, 0};
    EXPECT_TRUE(Eventually([&] { return ::poll(&reset, 1, 0) == 1 && (reset.revents & (POLLHUP | POLLERR)); }))
        << "the dropped link was not reset";
    CloseSocket(stalled);

    // The relay comes back and stops reading again: Stop does not wait for it either.
    listener = listen(port);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_TRUE(Eventually([&] { return Connected() == 1; }));
    stalled = ::accept(listener, nullptr, nullptr);
    longest = 0;
    int64_t stallStart = MonotonicMs();
    deliverWhile([&] { return MonotonicMs() - stallStart < 3000; });
    EXPECT_LT(longest, 1000) << "a delivery waited for the relay";
    EXPECT_EQ(Connected(), 1);
    int64_t stopMs = TimeOf([&] { sink->Stop(); });
    RecordProperty("longestDeliveryMs", int(longest));
    RecordProperty("stopMs", int(stopMs));
    EXPECT_LT(stopMs, 1000);
    EXPECT_EQ(Connected(), 0);
    CloseSocket(stalled);
    CloseSocket(listener);
}

TEST_F(PushSinkTest, FileRelayGivesEveryConnectionTheHeadFirstAndKeepsTheFilesTimestamps)
{
    std::vector<uint8_t> file{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    auto add = [&](std::vector<uint8_t> record) { file.insert(file.end(), record.begin(), record.end()); };
    add(flvfill::Record(0x12, 0, 0, {0x02, 0, 2, 'h', 'i'}));
    add(flvfill::Record(9, 0, 0, {0x12, 0xA, 0xB}));
    add(flvfill::Record(8, 40, 0, {0x2F, 0xC}));
    add(flvfill::Record(9, 80, 0, {0x22, 0xD}));
    auto memory = flvfill::MemoryFile::From(file);
    std::vector<uint8_t> head(file.begin(), file.begin() + 13 + 11 + 5 + 4);
    auto record = [&](size_t i) {
        auto [offset, size] = memory.tags[i];
        return std::vector<uint8_t>(file.begin() + long(offset), file.begin() + long(offset + size));
    };
    CFlvFile reader;
    ASSERT_TRUE(memory.LoadHead(reader));

    Listener relay;
    stream.params.port = relay.Port();
    // Without a reader nothing happens, not even a connect.
    EXPECT_EQ(sink->SendTag(), -1);
    EXPECT_EQ(Connected(), 0);
    sink->Start();
    ASSERT_TRUE(Eventually([&] { return Connected() == 1; }));
    stream.params.flvFile = &reader;
    memory.LoadTag(reader, 0);
    sink->SendTag();
    memory.LoadTag(reader, 1);
    sink->SendTag();
    auto expected = head;
    for (size_t i : {0, 1}) {
        auto r = record(i);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(Eventually([&] { return relay.Count() == 1 && relay.Connection(0)->Size() >= expected.size(); }));
    EXPECT_EQ(relay.Connection(0)->Bytes(), expected);
    EXPECT_EQ(reader.headerSent, 1);

    // The link drops; the new connection starts with the head again.
    size_t told = stream.status.Texts().size();
    relay.Connection(0)->Abort();
    ASSERT_TRUE(Eventually([&] { return stream.status.Texts().size() > told; }));
    EXPECT_NE(stream.status.Texts()[told], "");
    ASSERT_TRUE(Eventually([&] { return relay.Count() == 2 && Connected() == 1; }));
    memory.LoadTag(reader, 1);
    sink->SendTag();
    expected = head;
    auto r = record(1);
    expected.insert(expected.end(), r.begin(), r.end());
    ASSERT_TRUE(Eventually([&] { return relay.Count() == 2 && relay.Connection(1)->Size() >= expected.size(); }));
    EXPECT_EQ(relay.Connection(1)->Bytes(), expected);
}

}  // namespace
