// The relay against the timing and the peers that break it: a viewer admitted while the stream's start
// goes by, gate connections that hold memory or only sit there, and the largest tag FLV allows.
#include "cache.h"
#include "clients.h"
#include "flvformat.h"
#include "gateway.h"
#include "platform/clock.h"
#include "relaytest.h"
#include "settings.h"
#include "streamer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The -re option sends at playing speed, so a push of 8 seconds lasts about 8 seconds. With -g 25
// at 25 fps a key frame comes once a second, which bounds how long a late viewer waits for a
// picture.
std::vector<std::string> PushCommand(uint16_t gatePort, int seconds)
{
    return {"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds),
            "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-c:a", "aac",
            "-f", "flv", "tcp://127.0.0.1:" + std::to_string(gatePort)};
}

// Looks for text anywhere in a line, since console lines start with a date and time; a line counts
// once however often it holds the text.
int CountLines(ChildProcess& process, const std::string& text)
{
    int count = 0;
    for (const std::string& line : process.Lines())
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A process's resident size, or its peak, in KB ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& field)
{
    // A line looks like "VmRSS:    5120 kB": the prefix test includes the colon, and stol skips
    // the blanks and stops before the unit. A field that is not found, or a process that is gone,
    // gives -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

TEST(RelayUnderLoad, AViewerAdmittedWhileTheEncoderStartsGetsItsSequenceHeadersAndDecodes)
{
    CCache cache;
    CClients clients;
    RelaySettings settings{};
    // SetDefaults is not used here: the test has its own queue and viewer list instead of the
    // program's global ones.
    settings.maxConnections = 100;
    settings.gatePort = testkit::FreePort();
    do
        settings.httpPort = testkit::FreePort();
    while (settings.httpPort == settings.gatePort);
    settings.cache = &cache;
    settings.clients = &clients;

    // The admission of the first viewer is held, as a busy machine may hold the server thread, until
    // the encoder's head and sequence headers have gone out to the viewers already listed (none).
    std::mutex mutex;
    // One condition variable serves both ways: the hook reports holding, the test answers with
    // released.
    std::condition_variable changed;
    bool holding = false, released = false;
    // Set before the streamer starts, so that the first admission already meets it. Once released
    // is true, later admissions pass without waiting.
    clients.beforeListing = [&] {
        std::unique_lock<std::mutex> hold(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(hold, [&] { return released; });
    };
    auto streamer = std::make_unique<CStreamer>(&settings);
    ASSERT_NE(streamer->gateway, nullptr);
    streamer->Start(0);

    // Connects before there is an encoder. The -t 3 ends it by itself after three seconds of
    // media, and framecrc prints a line per frame for CountFrames.
    ChildProcess viewer({"ffmpeg", "-nostdin", "-v", "error", "-i",
                         "tcp://127.0.0.1:" + std::to_string(settings.httpPort), "-t", "3", "-map", "0", "-f",
                         "framecrc", "-"});
    {
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return holding; }));
    }
    // Eight seconds of stream leave the viewer its three even though it is let in late.
    ChildProcess encoder(PushCommand(static_cast<uint16_t>(settings.gatePort), 8));
    ASSERT_TRUE(testkit::Eventually([&] {
        StreamHead head = streamer->gateway->HeadBlocks();
        return head.head && head.audioConfig && head.videoConfig;
    }, 30000)) << encoder.Errors();
    // An empty queue means the pump has taken the blocks, not yet that it has finished handing
    // them out; hence the pause that follows.
    ASSERT_TRUE(testkit::Eventually([&] {
        CMonitorLock hold(cache.lock);
        return cache.blocks.empty();
    }));
    usleep(300000);  // the pump's hand-out of what it took is over
    {
        // Changed under the mutex, so the hook cannot miss it between testing released and going
        // to sleep.
        std::lock_guard<std::mutex> hold(mutex);
        released = true;
    }
    changed.notify_all();

    ASSERT_EQ(viewer.WaitExit(60000), 0) << viewer.Errors();
    EXPECT_EQ(viewer.Errors(), "");
    FrameCount count = CountFrames(viewer.Output());
    std::printf("held viewer: %d video and %d audio frames\n", count.video, count.audio);
    // Three seconds hold about 75 pictures (3 * 25) and 129 AAC frames (3 * 44100 / 1024); the
    // lower limits leave room for a late start.
    EXPECT_GE(count.video, 30);
    EXPECT_GE(count.audio, 60);

    EXPECT_EQ(encoder.WaitExit(60000), 0) << encoder.Errors();
    // The streamer works on cache and clients through settings, so it is stopped and destroyed
    // before the list is cleared and both go out of scope.
    streamer->RequestStop();
    clients.StopSending();
    streamer->WaitFor(20000);
    streamer.reset();
    clients.Clear();
}

// Gives the tests their suite name. Each one gets a new relay process, and TearDown also fails the
// test if the relay exits with an error or wrote to stderr.
class RelayProcess : public RelayProcessTest {};

TEST_F(RelayProcess, HeldBackHugeHeadsAndIdleGateConnectionsNeitherKeepARealEncoderOutNorGrowTheRelay)
{
    // Every peer below is a descriptor here.
    rlimit files{};
    // Raises only the soft limit, and only for this process; the relay was already started by
    // SetUp.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 4096 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    long before = StatusKb(relay->Pid(), "VmRSS");
    ASSERT_GT(before, 0);

    // Heads whose first tag is as large as FLV allows, all but the last byte sent.
    const Bytes huge = FlvHeadWithBody(static_cast<int32_t>(flv::kMaxDataSize), 0x5A);
    // With its last byte held back, the first tag never becomes complete. Twenty such heads of
    // nearly 16 MiB would take some 320 MiB if the relay stored them all, against the 64 MiB
    // allowed below.
    const size_t held = huge.size() - 1;
    constexpr int kHuge = 20, kIdle = 300;
    std::vector<SOCKET> hugePeers, idlePeers;
    std::vector<std::thread> senders;
    std::atomic<size_t> sent{0};
    for (int i = 0; i < kHuge; ++i) {
        hugePeers.push_back(ConnectLocal(gatePort));
        ASSERT_NE(hugePeers.back(), INVALID_SOCKET);
        // The socket is captured by value because hugePeers may move its elements as it grows.
        senders.emplace_back([&, s = hugePeers.back()] {
            // Blocks while the relay leaves it unread; ended by the shutdown at the end.
            for (size_t at = 0; at < held;) {
                long n = SendSome(s, huge.data() + at, std::min<size_t>(held - at, 65536));
                if (n <= 0)
                    return;
                at += static_cast<size_t>(n);
                sent += static_cast<size_t>(n);
            }
        });
    }
    for (int i = 0; i < kIdle; ++i) {
        idlePeers.push_back(ConnectLocal(gatePort));
        ASSERT_NE(idlePeers.back(), INVALID_SOCKET);
    }
    ASSERT_TRUE(testkit::Eventually([&] { return CountLines(*relay, "Encoder is connected.") == kHuge + kIdle; }, 30000));
    // What the relay takes of the huge heads, it has taken by now.
    for (size_t last = SIZE_MAX; last != sent.load();) {
        last = sent.load();
        usleep(500000);
    }

    SOCKET viewer = ConnectLocal(viewerPort);
    // The viewer must be listed before the encoder starts, or it could miss the first tag. The
    // time measured from here includes ffmpeg's own start.
    ASSERT_NE(relay->WaitForLine("1 active connection(s)."), -1);
    int64_t start = MonotonicMs();
    ChildProcess encoder(PushCommand(gatePort, 4));
    // The stream head, then a whole tag.
    ReceiveHeadAndOneTag(viewer, relay->Output());
    // A fatal failure inside the helper returns only from the helper, so the test has to stop
    // itself.
    if (HasFatalFailure())
        return;
    int64_t elapsed = MonotonicMs() - start;
    // The peak, not the present size, so memory taken and given back in between counts too.
    long peak = StatusKb(relay->Pid(), "VmHWM");
    std::printf("behind %d huge and %d idle gate connections the encoder's first tag reached the viewer after "
                "%lld ms; the relay grew by %ld KB at most (%zu bytes of the huge heads sent)\n",
                kHuge, kIdle, static_cast<long long>(elapsed), peak - before, sent.load());
    EXPECT_LT(elapsed, 5000);
#if !defined(__SANITIZE_THREAD__)
    // (Under the thread sanitizer every byte the relay touches has shadow bytes several times its size.)
    EXPECT_LT(peak - before, 64 * 1024);
#endif

    EXPECT_EQ(encoder.WaitExit(60000), 0) << encoder.Errors();
    // Shutdown wakes senders blocked in a send; the descriptors are closed only after the join,
    // when no thread can still use their numbers.
    for (SOCKET s : hugePeers)
        ShutdownSocket(s);
    for (std::thread& sender : senders)
        sender.join();
    for (SOCKET s : hugePeers)
        CloseSocket(s);
    for (SOCKET s : idlePeers)
        CloseSocket(s);
    CloseSocket(viewer);
}

TEST_F(RelayProcess, ATagOfTheLargestSizeReachesEveryViewerThatReads)
{
    constexpr int kViewers = 3;
    std::vector<SOCKET> viewers;
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(ConnectLocal(viewerPort));
        // Waiting for each count puts all viewers on the list before the encoder sends anything.
        ASSERT_NE(relay->WaitForLine(std::to_string(i + 1) + " active connection(s)."), -1);
    }
    Bytes body(flv::kMaxDataSize, 0);
    body[0] = 0x2F;  // MP3
    // A pattern that repeats only every 256 bytes shows lost or shifted pieces, which a constant
    // fill would hide.
    for (size_t i = 1; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7);
    const Bytes largest = FlvTag(flv::kTagAudio, 40, body);
    const Bytes after = FlvTag(flv::kTagAudio, 66, {0x2F, 0x11, 0x22});
    const size_t expected = FlvHead().size() + largest.size() + after.size();

    // Sized beforehand, so each reader writes its own element and no lock is needed.
    std::vector<Bytes> received(kViewers);
    std::vector<std::thread> readers;
    for (int i = 0; i < kViewers; ++i)
        readers.emplace_back([&, i] { received[i] = ReceiveBytes(viewers[i], expected, 60000); });
    SOCKET encoder = ConnectLocal(gatePort);
    ASSERT_TRUE(SendBytes(encoder, Concat({FlvHead(), largest, after})));
    for (std::thread& reader : readers)
        reader.join();

    for (int i = 0; i < kViewers; ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        const Bytes& got = received[i];
        ASSERT_EQ(got.size(), expected);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 49), FlvHead());
        const uint8_t* tag = got.data() + 49;
        EXPECT_EQ(flv::DataSize(tag), flv::kMaxDataSize);
        // Of the 11-byte header only the size is checked, above; body and PreviousTagSize must
        // match byte for byte.
        EXPECT_TRUE(std::equal(largest.begin() + 11, largest.end(), tag + 11));
        // Seven bytes are the small tag's 3-byte body and its 4-byte PreviousTagSize.
        EXPECT_EQ(Bytes(got.end() - 7, got.end()), Bytes(after.end() - 7, after.end()));
    }
    // The 0 is the timeout, not the starting line: only output collected so far is searched, while
    // all sockets are still open.
    EXPECT_EQ(relay->WaitForLine("is disconnected.", 0), -1) << relay->Output();
    CloseSocket(encoder);
    for (SOCKET s : viewers)
        CloseSocket(s);
}

}  // namespace
