// Picture and sound in step at the frame rates films and cameras use, which are not whole numbers:
// a file that flashes and beeps together, through the media source and the real engine to a pull
// viewer (see avsync.h). The minute-long measurement at every common rate, pulled and pushed, is
// bench/sources/moviesource/avsync_bench.
#include "avsync.h"

#include <gtest/gtest.h>

namespace {

struct Rate {
    const char* name;
    const char* rate;  // as ffmpeg takes it
};

class MovieSync : public testing::TestWithParam<Rate> {};

TEST_P(MovieSync, StampsRiseAndPictureStaysWithSound)
{
    sourcehost::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string media = avsync::MakeFlashAndBeep(dir.Path(), GetParam().rate, 12);
    ASSERT_FALSE(media.empty());
    avsync::Measured m = avsync::Stream(media, false, 8, dir.Path());
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.ffmpegSaid, "") << "ffmpeg said something";
    EXPECT_GE(m.videoTags, 150u);
    EXPECT_GE(m.audioTags, 250u);
    EXPECT_EQ(m.videoNotRising, 0u);
    EXPECT_EQ(m.audioNotRising, 0u);
    ASSERT_GE(m.offsetMs.size(), 2u);
    EXPECT_GE(m.minOffsetMs, -80);
    EXPECT_LE(m.maxOffsetMs, 80);
}

INSTANTIATE_TEST_SUITE_P(Rates, MovieSync,
                         testing::Values(Rate{"NtscVideo", "30000/1001"}, Rate{"NtscFilm", "24000/1001"}),
                         [](const testing::TestParamInfo<Rate>& info) { return std::string(info.param.name); });

}  // namespace
