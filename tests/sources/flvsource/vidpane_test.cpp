// The player: pacing by the tags' time stamps, its texts, and the plug-in's open and close.
#include "enginerecorder.h"
#include "flvfixture.h"
#include "platform/clock.h"
#include "pluginhost.h"
#include "sourcehost.h"
#include "vidpane.h"

#include "testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

using flvfixture::Body;
using flvfixture::Tag;

namespace {

// Notes when each relayed tag was handed over and its time stamp, as the engine would see them.
class TagRecorder : public EngineRecorder {
public:
    explicit TagRecorder(StreamParams& params) : params_(params) {}
    void OnFlvTag() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({MonotonicMs(), params_.flvFile->timestamp});
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    }
    struct Sent {
        int64_t at;
        uint32_t timestamp;
    };
    std::vector<Sent> sent;

private:
    StreamParams& params_;
};

class Player : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }
    std::string Write(const std::string& name, const std::vector<Tag>& tags)
    {
        std::string path = dir.File(name);
        EXPECT_TRUE(flvparse::WriteFile(path, flvfixture::File(tags)));
        return path;
    }
    void Name(const std::string& name) { CopyText(stream.params.videoSourceName, Utf8ToUtf16(name).c_str()); }
    // Plays a file of a script tag and then these tags to its end, with a recorder in the engine's
    // place: what it was handed and when, and when the play started and ended.
    void Play(const std::vector<Tag>& media, std::vector<TagRecorder::Sent>* sent, int64_t* startMs, int64_t* endMs)
    {
        std::vector<Tag> tags = {{flv::kTagScript, 0, Body(10, 1)}};
        tags.insert(tags.end(), media.begin(), media.end());
        Name(Write("played.flv", tags));
        stream.status.Clear();
        TagRecorder engine(stream.params);
        stream.params.engine = &engine;
        CVidpane player(&stream.params);
        ASSERT_EQ(stream.params.status, 1);
        *startMs = MonotonicMs();
        ASSERT_EQ(player.Start(0), 1);
        ASSERT_EQ(player.WaitFor(120000), 0);
        *endMs = MonotonicMs();
        *sent = engine.sent;
        stream.params.engine = nullptr;
    }

    sourcehost::TempDir dir;
    TestStream stream;
};

}  // namespace

namespace {

// Pictures every 100 ms from 300 ms on, each followed by sound 300 ms older.
std::vector<uint32_t> Interleaved()
{
    std::vector<uint32_t> times;
    for (uint32_t k = 0; k < 30; ++k) {
        times.push_back(300 + 100 * k);
        times.push_back(100 * k);
    }
    return times;
}

}  // namespace

TEST_F(Player, EachTagLeavesWhenTheClockReachesTheTimeOfTheOneBefore)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> times;     // the relayed tags' time stamps
        std::vector<int64_t> notBefore;  // the earliest each may leave, ms after the start
        int64_t endNotBefore;            // the earliest "End of stream has been reached."
    } cases[] = {
        {"steady", {0, 40, 80}, {0, 0, 40}, 80},
        {"a first tag 800 ms in", {800, 840}, {0, 800}, 840},
        // Further in, the pace starts at that tag instead of holding everything back.
        {"a first tag 10 s in", {10000, 10040}, {0, 0}, 40},
        // A cut: the pace starts again at the tag after it, in real time.
        {"TimestampExtended jump", {0, 40, 0x01000000, 0x01000040, 0x01000080}, {0, 0, 40, 40, 104}, 168},
        {"a step back", {0, 2000, 200, 700}, {0, 0, 2000, 2000}, 2500},
        // Sound 300 ms behind the pictures: the steps back keep the pace.
        {"interleaved", Interleaved(), {}, 3200},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not given: each leaves once the clock has reached every time before it.
        for (size_t i = c.notBefore.size(); i < c.times.size(); ++i)
            c.notBefore.push_back(i ? std::max<int64_t>(c.notBefore.back(), c.times[i - 1]) : 0);
        std::vector<Tag> tags;
        for (uint32_t t : c.times)
            tags.push_back({flv::kTagVideo, t, Body(20, uint8_t(t))});
        std::vector<TagRecorder::Sent> sent;
        int64_t start = 0, ended = 0;
        Play(tags, &sent, &start, &ended);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(sent.size(), c.times.size());
        for (size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_EQ(sent[i].timestamp, c.times[i]);
            EXPECT_GE(sent[i].at - start, c.notBefore[i] - 2) << "tag " << i;
        }
        EXPECT_GE(ended - start, c.endNotBefore - 2);
        // Real time: no tag waits for a time stamp far ahead of the one before it.
        EXPECT_LT(ended - start, c.endNotBefore + 5000);
        EXPECT_EQ(stream.status.Texts(), std::vector<std::string>{"End of stream has been reached."});
    }
}

namespace {

struct Timed {
    uint8_t type;
    uint32_t time;
    int64_t due;  // when the pace has it, ms after the start
};

// Pictures every 40 ms for 2 s, each followed by sound `soundAhead` ms later in the file (negative:
// earlier), both due with the picture.
std::vector<Timed> Offset(int64_t soundAhead, int64_t dueFrom = 0, std::vector<Timed> tags = {})
{
    for (uint32_t k = 0; k < 50; ++k) {
        uint32_t picture = 40 * k + uint32_t(std::max<int64_t>(0, -soundAhead));
        tags.push_back({flv::kTagVideo, picture, dueFrom + 40 * k});
        tags.push_back({flv::kTagAudio, uint32_t(int64_t(picture) + soundAhead), dueFrom + 40 * k});
    }
    return tags;
}

}  // namespace

// Sound and pictures are each paced against their own kind: sound far ahead of or behind the pictures
// beside it keeps the file's pace, sound less than a second off shares the pictures' pace, and a file
// joined from two recordings (both kinds start again from 0) plays on in real time.
TEST_F(Player, SoundAndPicturesKeepTheFilesPaceWhateverTheirOffset)
{
    struct Case {
        const char* name;
        std::vector<Timed> tags;
    } cases[] = {
        {"sound 1.5 s ahead", Offset(1500)},
        {"sound 5 s ahead", Offset(5000)},
        {"sound 1.5 s behind", Offset(-1500)},
        {"sound 20 s ahead", Offset(20000)},
        {"a joined recording", Offset(0, 1960, Offset(0))},
    };
    // Sound 800 ms ahead shares the pictures' pace: it is due when its own time is.
    Case shared{"sound 800 ms ahead", Offset(800)};
    for (Timed& t : shared.tags)
        t.due = t.time;
    for (const Case& c : {cases[0], cases[1], cases[2], cases[3], cases[4], shared}) {
        SCOPED_TRACE(c.name);
        std::vector<Tag> tags;
        for (const Timed& t : c.tags)
            tags.push_back({t.type, t.time, Body(20, uint8_t(t.time))});
        std::vector<TagRecorder::Sent> sent;
        int64_t start = 0, ended = 0;
        Play(tags, &sent, &start, &ended);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(sent.size(), c.tags.size());
        int64_t notBefore = 0;
        for (size_t i = 0; i < c.tags.size(); ++i) {
            EXPECT_GE(sent[i].at - start, notBefore - 2) << "tag " << i;
            notBefore = std::max(notBefore, c.tags[i].due);
        }
        EXPECT_GE(ended - start, notBefore - 2);
        // Real time: a crawl that waits the offset again and again would take minutes.
        EXPECT_LT(ended - start, notBefore + 5000);
    }
}

TEST_F(Player, TimesPastTheTwentyFourBitsKeepTheirPaceAndAStopEndsTheWait)
{
    // Past 16,777,215 ms, 8 s apart: with the top byte dropped the second would leave at once.
    Name(Write("long.flv", {{flv::kTagScript, 0, Body(10, 1)},
                            {flv::kTagVideo, 0x01000000 - 4000, Body(20, 2)},
                            {flv::kTagVideo, 0x01000000 + 4000, Body(20, 3)},
                            {flv::kTagVideo, 0x01000000 + 4040, Body(20, 4)}}));
    TagRecorder engine(stream.params);
    stream.params.engine = &engine;
    CVidpane player(&stream.params);
    ASSERT_EQ(player.Start(0), 1);
    // The first leaves at once and the second after it (a cut from 0 starts the pace there); the
    // third waits the 8 s.
    ASSERT_TRUE(testkit::Eventually([&] { return engine.Count() >= 2; }));
    const int64_t stop = MonotonicMs();
    player.StopPlayback();
    EXPECT_LT(MonotonicMs() - stop, 4000);
    EXPECT_EQ(player.WaitFor(0), 0);
    EXPECT_EQ(engine.Count(), 2u);
    EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();
    stream.params.engine = nullptr;
}

TEST_F(Player, WhatTheStatusLineSaysForEachSource)
{
    std::string headOnly = dir.File("head-only.flv");
    {
        auto file = flvfixture::File({{flv::kTagScript, 0, Body(10, 1)}});
        ASSERT_TRUE(flvparse::WriteFile(headOnly, file));
        ASSERT_TRUE(flvparse::WriteFile(dir.File("ten.flv"), std::vector<uint8_t>(file.begin(), file.begin() + 10)));
    }
    struct Case {
        std::string name;
        int status;
        bool local;
        std::vector<std::string> texts;
    } cases[] = {
        {headOnly, 1, true, {"End of stream has been reached."}},
        {dir.File("ten.flv"), 0, true, {"End of stream has been reached."}},
        {dir.File("missing.flv"), 0, true, {"No such file or directory", "Errors occur reading the stream."}},
        // A scheme in capitals is part of a local path.
        {"HTTP://127.0.0.1:1/stream.flv", 0, true, {"No such file or directory", "Errors occur reading the stream."}},
        {"http://127.0.0.1:1/stream.flv", 0, false, {"Couldn't connect to server", "Errors occur reading the stream."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.status.Clear();
        TagRecorder engine(stream.params);
        stream.params.engine = &engine;
        Name(c.name);
        {
            CVidpane player(&stream.params);
            EXPECT_EQ(stream.params.status, c.status);
            EXPECT_EQ(dynamic_cast<CLocalFile*>(stream.params.flvFile) != nullptr, c.local);
            ASSERT_EQ(player.Start(0), 1);
            ASSERT_EQ(player.WaitFor(60000), 0);
            EXPECT_NE(stream.params.flvFile, nullptr);  // published until the close
        }
        EXPECT_EQ(stream.params.flvFile, nullptr);
        EXPECT_EQ(engine.Count(), 0u);
        EXPECT_EQ(stream.status.Texts(), c.texts);
        stream.params.engine = nullptr;
    }
}

TEST_F(Player, PlugInCloseReturnsPromptlyWhileTheServerStalls)
{
    auto file = flvfixture::File({{flv::kTagScript, 0, Body(10, 1)},
                                  {flv::kTagVideo, 0, Body(20, 2)},
                                  {flv::kTagVideo, 10, Body(20, 3)},
                                  {flv::kTagVideo, 20, Body(20000, 4)}});
    ASSERT_TRUE(flvparse::WriteFile(dir.File("stall.flv"), file));
    flvfixture::Peer server({"/usr/bin/python3", std::string(FLV_TEST_SCRIPTS) + "/flvserver.py", "--root",
                             dir.Path(), "--stall-after", std::to_string(file.size() - 10000)});
    ASSERT_NE(server.Port(), 0);
    LoadedPlugin plugin("flvsource.so");
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    EXPECT_EQ(plugin.Entry(kVideoPropertiesEntry), nullptr);

    TagRecorder engine(stream.params);
    stream.params.engine = &engine;
    Name("http://127.0.0.1:" + std::to_string(server.Port()) + "/stall.flv");
    plugin.Open(&stream.params);
    ASSERT_EQ(stream.params.status, 1) << stream.status.Last();
    CFlvFile* reader = stream.params.flvFile;
    plugin.Open(&stream.params);  // a second open changes nothing
    EXPECT_EQ(stream.params.flvFile, reader);
    ASSERT_TRUE(testkit::Eventually([&] { return engine.Count() >= 2; }));

    // The read of the last tag waits on the server; the close ends it.
    int64_t start = MonotonicMs();
    plugin.Close(&stream.params);
    EXPECT_LT(MonotonicMs() - start, 10000);
    EXPECT_EQ(stream.params.flvFile, nullptr);
    EXPECT_EQ(engine.Count(), 2u);
    EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();
    plugin.Close(&stream.params);
    stream.params.engine = nullptr;
}

namespace {

// A head and two small tags; the head's bytes.
std::vector<uint8_t> SmallFile()
{
    return flvfixture::File(
        {{flv::kTagScript, 0, Body(10, 1)}, {flv::kTagVideo, 0, Body(20, 2)}, {flv::kTagVideo, 10, Body(20, 3)}});
}
constexpr size_t kSmallFileHead = 24 + 10 + 4;

// A FIFO in the test's folder and a writer for it that sends what it is given, then holds its end open
// (stalls) until the object goes.
class StallingWriter {
public:
    StallingWriter(const std::string& path, std::vector<uint8_t> bytes)
        : path_(path), thread_([this, path, bytes = std::move(bytes)] {
              int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
              if (fd < 0)
                  return;
              EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
              release_.get_future().wait();
              close(fd);
          })
    {
    }
    ~StallingWriter()
    {
        // A reader of our own, so that a writer still waiting for one is let go too.
        int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        release_.set_value();
        thread_.join();
        if (reader >= 0)
            close(reader);
    }

private:
    std::string path_;
    std::promise<void> release_;
    std::thread thread_;
};

}  // namespace

TEST_F(Player, AFifoNeverHoldsTheProgramsWindow)
{
    const auto file = SmallFile();
    const size_t head = kSmallFileHead;
    LoadedPlugin plugin("flvsource.so");
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    TagRecorder engine(stream.params);
    stream.params.engine = &engine;

    // A writer that sends the head and 5 bytes of the next tag, then stalls: the close ends the read.
    const std::string stalled = dir.File("stalled.fifo");
    ASSERT_EQ(mkfifo(stalled.c_str(), 0600), 0);
    {
        StallingWriter writer(stalled, std::vector<uint8_t>(file.begin(), file.begin() + head + 5));
        Name(stalled);
        plugin.Open(&stream.params);
        EXPECT_EQ(stream.params.status, 1) << stream.status.Last();
        const int64_t start = MonotonicMs();
        plugin.Close(&stream.params);
        EXPECT_LT(MonotonicMs() - start, 10000);
        EXPECT_EQ(stream.params.flvFile, nullptr);
        EXPECT_EQ(engine.Count(), 0u);
        EXPECT_TRUE(stream.status.Texts().empty()) << stream.status.Last();
    }

    // No writer at all: the open gives up and says why.
    const std::string lonely = dir.File("lonely.fifo");
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
    Name(lonely);
    const int64_t start = MonotonicMs();
    plugin.Open(&stream.params);
    EXPECT_LT(MonotonicMs() - start, 10000);
    EXPECT_EQ(stream.params.status, 0);
    ASSERT_TRUE(testkit::Eventually([&] { return stream.status.Texts().size() >= 2; }));
    EXPECT_EQ(stream.status.Texts(),
              (std::vector<std::string>{"Connection timed out", "Errors occur reading the stream."}));
    plugin.Close(&stream.params);
    stream.params.engine = nullptr;
}

TEST_F(Player, SlowOrSilentServersEndTheOpenInBoundedTime)
{
    ASSERT_TRUE(flvparse::WriteFile(dir.File("sample.flv"), flvfixture::File({{flv::kTagScript, 0, Body(10, 1)},
                                                                                {flv::kTagVideo, 0, Body(20, 2)}})));
    const std::string scripts = FLV_TEST_SCRIPTS;
    auto http = [&](const char* hold) {
        return std::make_unique<flvfixture::Peer>(std::vector<std::string>{
            "/usr/bin/python3", scripts + "/flvserver.py", "--root", dir.Path(), "--hold", hold});
    };
    std::unique_ptr<flvfixture::Peer> peers[] = {
        http("trickle"),
        http("endless-head"),
        http("silent"),
        std::make_unique<flvfixture::Peer>(std::vector<std::string>{
            "/usr/bin/python3", scripts + "/ftpserver.py", "--root", dir.Path(), "--stall-passive"}),
    };
    struct Outcome {
        int64_t openMs = 0;
        int status = -1;
        std::vector<std::string> texts;
    };
    // All at once: each may take up to the open's bound.
    std::vector<std::future<Outcome>> runs;
    for (size_t i = 0; i < std::size(peers); ++i) {
        ASSERT_NE(peers[i]->Port(), 0);
        std::string url = std::string(i == 3 ? "ftp" : "http") + "://127.0.0.1:" + std::to_string(peers[i]->Port()) +
                          "/sample.flv";
        runs.push_back(std::async(std::launch::async, [url] {
            Outcome out;
            TestStream own;
            CopyText(own.params.videoSourceName, Utf8ToUtf16(url).c_str());
            const int64_t start = MonotonicMs();
            CVidpane player(&own.params);
            out.openMs = MonotonicMs() - start;
            out.status = own.params.status;
            if (player.Start(0) == 1)
                player.WaitFor(60000);
            out.texts = own.status.Texts();
            return out;
        }));
    }
    const char* names[] = {"one byte a second", "headers that never end", "silence", "ftp stalls at PASV"};
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(names[i]);
        Outcome out = runs[i].get();
        EXPECT_LT(out.openMs, kRemoteOpenWaitMs + 10000);
        EXPECT_GE(out.openMs, kRemoteOpenWaitMs - 100);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.texts, (std::vector<std::string>{"Timeout was reached", "Errors occur reading the stream."}));
    }
}

namespace {

// A FUSE file system mounted for the test that serves source's first head bytes as stall.flv and
// never answers a read past them; unmounted with the object.
class StallingFileSystem {
public:
    StallingFileSystem(const std::string& source, size_t head, const std::string& mountpoint)
        : mountpoint_(mountpoint)
    {
        mkdir(mountpoint.c_str(), 0700);
        const std::string script = std::string(FLV_TEST_SCRIPTS) + "/stallfs.py";
        const std::string bytes = std::to_string(head);
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), source.c_str(), bytes.c_str(), mountpoint.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat info{};
        ready_ = pid_ > 0 && testkit::Eventually([&] {
                     return stat(File().c_str(), &info) == 0 || waitpid(pid_, nullptr, WNOHANG) == pid_;
                 }) && stat(File().c_str(), &info) == 0;
    }
    ~StallingFileSystem()
    {
        // Gone, the file system's unanswered reads fail, and the readers left waiting end.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        sourcehost::Shell("fusermount3 -u -z " + mountpoint_);
    }
    bool Ready() const { return ready_; }
    std::string File() const { return mountpoint_ + "/stall.flv"; }

private:
    std::string mountpoint_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace

TEST_F(Player, AFileSystemThatStopsAnsweringNeverHoldsTheProgramsWindow)
{
    const auto file = SmallFile();
    const size_t head = kSmallFileHead;
    ASSERT_TRUE(flvparse::WriteFile(dir.File("source.flv"), file));
    LoadedPlugin plugin("flvsource.so");
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    TagRecorder engine(stream.params);
    stream.params.engine = &engine;
    struct Case {
        const char* name;
        size_t answered;  // bytes served before it stops answering
        int status;
        std::vector<std::string> texts;
    } cases[] = {
        {"after the head and 5 bytes", head + 5, 1, {}},
        {"from the start", 0, 0, {"Connection timed out", "Errors occur reading the stream."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.status.Clear();
        StallingFileSystem fs(dir.File("source.flv"), c.answered, dir.File(std::string("mnt") + c.name[0]));
        if (!fs.Ready())
            GTEST_SKIP() << "no FUSE file system can be mounted here";
        Name(fs.File());
        int64_t start = MonotonicMs();
        plugin.Open(&stream.params);
        EXPECT_LT(MonotonicMs() - start, 10000);
        EXPECT_EQ(stream.params.status, c.status) << stream.status.Last();
        if (!c.texts.empty()) {
            EXPECT_TRUE(testkit::Eventually([&] { return stream.status.Texts().size() >= c.texts.size(); }));
        }
        start = MonotonicMs();
        plugin.Close(&stream.params);
        EXPECT_LT(MonotonicMs() - start, 10000);
        EXPECT_EQ(stream.params.flvFile, nullptr);
        EXPECT_EQ(engine.Count(), 0u);
        EXPECT_EQ(stream.status.Texts(), c.texts);
    }
    stream.params.engine = nullptr;
}
