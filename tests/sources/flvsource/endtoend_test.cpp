// An FLV file made by ffmpeg, relayed by flvsource.so through the real engine in pull mode to two
// viewers, one there from the start and one joining late; ffprobe decodes what each got.
#include "flvfixture.h"
#include "sourcehost.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using sourcehost::Shell;

namespace {

struct FileCodecs {
    const char* name;
    const char* ffmpegCodecs;
    const char* videoCodec;  // as ffprobe names it
};

class FlvEndToEnd : public testing::TestWithParam<FileCodecs> {};

}  // namespace

TEST_P(FlvEndToEnd, TagsGoOutUnchangedOnEachViewersOwnClockAndALateViewerDecodes)
{
    const FileCodecs& codecs = GetParam();
    sourcehost::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string source = dir.File("source.flv"), out;
    ASSERT_EQ(Shell(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                "sine=frequency=440:sample_rate=44100 -t 4 ") + codecs.ffmpegCodecs + " " + source,
                    &out), 0) << out;
    auto file = flvparse::ReadFile(source);
    auto parsed = flvparse::Parse(file);
    ASSERT_EQ(parsed.error, "");
    ASSERT_GT(parsed.tags.size(), 100u);
    const size_t headBytes = 13 + 11 + parsed.tags[0].dataSize + 4;

    sourcehost::SourceHost host;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(sourcehost::EngineSettings{}, &why)) << why;
    auto early = host.Connect();
    ASSERT_TRUE(early);
    ASSERT_TRUE(testkit::Eventually([&] { return LoadShared(host.params().clientCount) == 1; }));
    host.SetVideoSourceName(source);
    ASSERT_TRUE(host.OpenSource("flvsource.so", &why)) << why;
    EXPECT_EQ(host.params().status, 1);

    // The late viewer comes once the file's clock has passed 1.5 s, long after the sequence headers.
    ASSERT_TRUE(early->WaitForTags(1, [&](const flvparse::Tag&) { return true; }));
    ASSERT_TRUE(testkit::Eventually([&] {
        auto tags = early->Parsed().tags;
        size_t n = tags.size();
        return n > 0 && parsed.tags[n].Time() >= 1500;
    }));
    auto late = host.Connect();
    ASSERT_TRUE(late);
    ASSERT_TRUE(testkit::Eventually(
        [&] { return host.stream.status.Last() == "End of stream has been reached."; }, 60000))
        << host.stream.status.Last();
    ASSERT_TRUE(testkit::Eventually([&] { return early->Parsed().tags.size() == parsed.tags.size(); }));
    auto earlyBody = early->Body(), lateBody = late->Body();
    host.Stop();

    struct Seen {
        const char* name;
        std::vector<uint8_t> body;
    } viewers[] = {{"early", earlyBody}, {"late", lateBody}};
    for (const Seen& v : viewers) {
        SCOPED_TRACE(v.name);
        const bool isLate = std::string(v.name) == "late";
        // The file's own head, then tags that are the file's, byte for byte but for their time.
        ASSERT_GE(v.body.size(), headBytes);
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + headBytes, v.body.begin()));
        auto got = flvparse::Parse(v.body);
        ASSERT_EQ(got.error, "");
        ASSERT_GE(got.tags.size(), 2u);

        // A late viewer first gets the sequence headers that went by before it came.
        size_t i = 1;
        while (isLate && i < got.tags.size() &&
               (got.tags[i].IsAacSequenceHeader() || got.tags[i].IsAvcSequenceHeader()))
            ++i;
        bool avc = std::string(codecs.videoCodec) == "h264";
        EXPECT_EQ(i - 1, isLate && avc ? 2u : 0u) << "sequence headers given ahead";

        // The rest is the file's tags in their order from where the viewer joined; only video before
        // the viewer's first key frame is left out.
        // The late viewer came after 1.5 s of the file's clock: nothing before that is looked at, so a
        // repeated audio frame cannot be mistaken for the one it got.
        size_t at = 0;
        while (isLate && at < parsed.tags.size() && parsed.tags[at].Time() < 1500)
            ++at;
        const size_t joined = at;
        bool keySeen = false;
        for (; i < got.tags.size(); ++i) {
            const auto& mine = got.tags[i];
            size_t from = at;
            while (at < parsed.tags.size() &&
                   (parsed.tags[at].type != mine.type || parsed.tags[at].body != mine.body))
                ++at;
            ASSERT_LT(at, parsed.tags.size()) << "tag " << i << " is not the file's next";
            for (size_t skipped = from; skipped < at && from > joined; ++skipped) {
                EXPECT_TRUE(parsed.tags[skipped].IsVideo() && !keySeen) << "file tag " << skipped << " left out";
            }
            if (mine.IsVideo() && mine.IsMediaFrame()) {
                EXPECT_TRUE(keySeen || mine.IsKeyFrame()) << "an inter frame before the first key frame";
                keySeen = true;
            }
            if (isLate && i == 1 + (avc ? 2u : 0u)) {
                // Its clock starts at its own connection, well behind the file's.
                EXPECT_LE(mine.Time() + 1000, parsed.tags[at].Time());
            }
            if (!isLate && at >= 1) {
                // Each tag keeps the file's spacing from the viewer's first relayed tag on.
                EXPECT_NEAR(int64_t(mine.Time()) - int64_t(got.tags[1].Time()),
                            int64_t(parsed.tags[at].Time()) - int64_t(parsed.tags[1].Time()), 2)
                    << "tag " << i;
            }
            if (!isLate) {
                EXPECT_EQ(at, i) << "the early viewer gets every tag";
            }
            ++at;
        }

        auto probe = sourcehost::Probe(v.body, dir.File(std::string(v.name) + ".flv"));
        EXPECT_EQ(probe.status, 0) << probe.streams;
        EXPECT_EQ(probe.videoCodec, codecs.videoCodec);
        EXPECT_EQ(probe.width, 320);
        EXPECT_EQ(probe.height, 240);
        EXPECT_GE(probe.videoFrames, 10u);
        EXPECT_GE(probe.audioFrames, 10u);
        for (const auto& complaint : probe.complaints)
            ADD_FAILURE() << "ffprobe: " << complaint;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, FlvEndToEnd,
                         testing::Values(FileCodecs{"H263Mp3", "-c:v flv1 -g 5 -c:a libmp3lame -b:a 64k", "flv1"},
                                         FileCodecs{"AvcAac", "-c:v libx264 -g 25 -bf 0 -c:a aac -b:a 64k", "h264"}),
                         [](const testing::TestParamInfo<FileCodecs>& info) { return std::string(info.param.name); });

namespace {

struct PaceCase {
    const char* name;
    int64_t soundAheadMs;  // added to every sound tag's time
    bool joined;           // the file played twice over, its times from 0 again midway
};

class FlvPace : public testing::TestWithParam<PaceCase> {};

}  // namespace

// A file whose sound sits well ahead of its pictures, and one joined from two recordings, reach a pull
// viewer at the file's own rate: 12 s of reading brings at least 270 of the 25 a second pictures.
TEST_P(FlvPace, AFileWithItsSoundAheadOrJoinedIsRelayedAtItsRate)
{
    const PaceCase& c = GetParam();
    sourcehost::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string made = dir.File("made.flv"), source = dir.File("source.flv"), out;
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                    "sine=frequency=440:sample_rate=44100 -t " + std::string(c.joined ? "8" : "16") +
                        " -c:v libx264 -preset ultrafast -g 25 -bf 0 -c:a aac -b:a 64k " + made,
                    &out), 0) << out;
    auto parsed = flvparse::Parse(flvparse::ReadFile(made));
    ASSERT_EQ(parsed.error, "");
    std::vector<flvfixture::Tag> tags;
    for (int pass = 0; pass < (c.joined ? 2 : 1); ++pass) {
        for (size_t i = pass ? 1 : 0; i < parsed.tags.size(); ++i) {
            const auto& t = parsed.tags[i];
            uint32_t time = t.Time();
            if (t.IsAudio() && t.IsMediaFrame())
                time += uint32_t(c.soundAheadMs);
            tags.push_back({t.type, time, t.body});
        }
    }
    ASSERT_TRUE(flvparse::WriteFile(source, flvfixture::File(tags)));

    sourcehost::SourceHost host;
    std::string why;
    ASSERT_TRUE(host.OpenEngine(sourcehost::EngineSettings{}, &why)) << why;
    auto viewer = host.Connect();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(testkit::Eventually([&] { return LoadShared(host.params().clientCount) == 1; }));
    host.SetVideoSourceName(source);
    ASSERT_TRUE(host.OpenSource("flvsource.so", &why)) << why;
    std::this_thread::sleep_for(std::chrono::seconds(12));
    size_t pictures = 0;
    for (const auto& t : viewer->Parsed().tags)
        pictures += t.IsVideo() && t.IsMediaFrame();
    EXPECT_GE(pictures, 270u);
    if (c.joined) {
        // And on to its end in real time: 16 s of file.
        ASSERT_TRUE(testkit::Eventually(
            [&] { return host.stream.status.Last() == "End of stream has been reached."; }, 20000))
            << host.stream.status.Last();
        pictures = 0;
        for (const auto& t : viewer->Parsed().tags)
            pictures += t.IsVideo() && t.IsMediaFrame();
        EXPECT_EQ(pictures, 2 * 8 * 25u);
    }
    host.Stop();
}

INSTANTIATE_TEST_SUITE_P(Files, FlvPace,
                         testing::Values(PaceCase{"SoundOneAndAHalfSecondsAhead", 1500, false},
                                         PaceCase{"SoundFiveSecondsAhead", 5000, false},
                                         PaceCase{"Unchanged", 0, false}, PaceCase{"Joined", 0, true}),
                         [](const testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });
