// The push link's name lookup against a plug-in unload: castcore.so stopped and unloaded while its
// lookup waits for a name server that never answers (castcore_lookupprobe, in a namespace of its own).
#include "platform/dynlib.h"
#include "runprocess.h"

#include <gtest/gtest.h>

namespace {

TEST(PushLookup, NothingIsWrittenIntoTheEnginesMemoryAfterTheUnloadWhenTheLookupEnds)
{
    runprocess::Scratch scratch("castcore-lookup");
    ASSERT_FALSE(scratch.path.empty());
    std::string folder = ProgramFolder();
    auto result = runprocess::Run({folder + "castcore_lookupprobe", folder + "castcore.so"}, scratch.path);
    if (result.status == 77)
        GTEST_SKIP() << result.out;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(", 0 written after the unload"), std::string::npos) << result.out;
}

}  // namespace
