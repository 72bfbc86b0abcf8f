// An FLV file made by ffmpeg, relayed by flvsource.so through the real engine in pull mode to two
// viewers, one there from the start and one joining late; ffprobe decodes what each got.
#include "sourcehost.h"

#include <gtest/gtest.h>

using sourcehost::Shell;

TEST(FlvEndToEnd, TagsGoOutUnchangedOnEachViewersOwnClockAndALateViewerDecodes)
{
    sourcehost::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // Sorenson H.263 and MP3 carry no out-of-band configuration, so a viewer can start at any key
    // frame of the file.
    std::string source = dir.File("source.flv"), out;
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                    "sine=frequency=440:sample_rate=44100 -t 4 -c:v flv1 -g 5 -c:a libmp3lame -b:a 64k " + source,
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
    ASSERT_TRUE(netpeers::Eventually([&] { return LoadShared(host.params().clientCount) == 1; }));
    host.SetVideoSourceName(source);
    ASSERT_TRUE(host.OpenSource("flvsource.so", &why)) << why;
    EXPECT_EQ(host.params().status, 1);

    // The late viewer comes once the file's clock has passed 1.5 s.
    ASSERT_TRUE(early->WaitForTags(1, [&](const flvparse::Tag&) { return true; }));
    ASSERT_TRUE(netpeers::Eventually([&] {
        auto tags = early->Parsed().tags;
        size_t n = tags.size();
        return n > 0 && parsed.tags[n].Time() >= 1500;
    }));
    auto late = host.Connect();
    ASSERT_TRUE(late);
    ASSERT_TRUE(netpeers::Eventually(
        [&] { return host.stream.status.Last() == "End of stream has been reached."; }, 60000))
        << host.stream.status.Last();
    ASSERT_TRUE(netpeers::Eventually([&] { return early->Parsed().tags.size() == parsed.tags.size(); }));
    auto earlyBody = early->Body(), lateBody = late->Body();
    host.Stop();

    struct Seen {
        const char* name;
        std::vector<uint8_t> body;
    } viewers[] = {{"early", earlyBody}, {"late", lateBody}};
    for (const Seen& v : viewers) {
        SCOPED_TRACE(v.name);
        // The file's own head, then tags that are the file's, byte for byte but for their time.
        ASSERT_GE(v.body.size(), headBytes);
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + headBytes, v.body.begin()));
        auto got = flvparse::Parse(v.body);
        ASSERT_EQ(got.error, "");
        ASSERT_GE(got.tags.size(), 2u);
        size_t first = parsed.tags.size() - (got.tags.size() - 1);  // the file's index of the first relayed tag
        for (size_t i = 1; i < got.tags.size(); ++i) {
            const auto& mine = got.tags[i];
            const auto& theirs = parsed.tags[first + i - 1];
            ASSERT_EQ(mine.type, theirs.type) << "tag " << i;
            ASSERT_EQ(mine.body, theirs.body) << "tag " << i;
            // A tag leaves once the player's clock has reached the time of the tag before it; this
            // viewer's clock started no later than that player's.
            if (std::string(v.name) == "early" && first + i - 1 >= 2) {
                EXPECT_GE(mine.Time() + 2, parsed.tags[first + i - 2].Time()) << "tag " << i;
            }
        }
        if (std::string(v.name) == "late") {
            EXPECT_GE(parsed.tags[first].Time(), 1500u);
            // Its clock starts at its own connection, well behind the file's.
            EXPECT_LE(got.tags[1].Time() + 1000, parsed.tags[first].Time());
        } else {
            EXPECT_EQ(first, 1u);
        }

        auto probe = sourcehost::Probe(v.body, dir.File(std::string(v.name) + ".flv"));
        EXPECT_EQ(probe.status, 0) << probe.streams;
        EXPECT_EQ(probe.videoCodec, "flv1");
        EXPECT_EQ(probe.width, 320);
        EXPECT_EQ(probe.height, 240);
        EXPECT_GE(probe.videoFrames, 10u);
        EXPECT_GE(probe.audioFrames, 10u);
        for (const auto& complaint : probe.complaints) {
            // A viewer joins at whatever tag is current, maybe an inter frame: nothing is re-encoded
            // for it, and its picture starts at the next key frame.
            bool lateStart = std::string(v.name) == "late" &&
                             complaint.find("warning: first frame is no keyframe") != std::string::npos;
            if (!lateStart)
                ADD_FAILURE() << "ffprobe: " << complaint;
        }
    }
}
