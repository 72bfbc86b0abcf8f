/*
 * Checks the stream record's layout and text copying, then the plug-in entry points that work on
 * that record. The layout tests need no plug-in; the entry tests load tinyplugin.so and watch its
 * effects through the record's fields. In those, clientCount shows that an open took effect,
 * haveVideo that the worker is running, and pushConnected that a close has been carried out.
 */
#include "pluginhost.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

TEST(StreamParams, FieldsFollowEachOtherInOrder)
{
    // Separately built plug-ins agree on the record only through its order; keep it.
    const size_t offsets[] = {
        offsetof(StreamParams, status), offsetof(StreamParams, pushMode), offsetof(StreamParams, host),
        offsetof(StreamParams, port), offsetof(StreamParams, maxClients), offsetof(StreamParams, clientCount),
        offsetof(StreamParams, pushConnected), offsetof(StreamParams, width), offsetof(StreamParams, height),
        offsetof(StreamParams, frameRate), offsetof(StreamParams, keyFrameInterval),
        offsetof(StreamParams, videoQuality), offsetof(StreamParams, videoBitRate),
        offsetof(StreamParams, audioBitRate), offsetof(StreamParams, audioFormat),
        offsetof(StreamParams, audioBlockBytes), offsetof(StreamParams, logo), offsetof(StreamParams, engine),
        offsetof(StreamParams, flvEngine), offsetof(StreamParams, preview), offsetof(StreamParams, videoCallback),
        offsetof(StreamParams, audioCallback), offsetof(StreamParams, videoSourceName),
        offsetof(StreamParams, audioSourceName), offsetof(StreamParams, haveVideo),
        offsetof(StreamParams, haveAudio), offsetof(StreamParams, previewWindow),
        offsetof(StreamParams, previewRect), offsetof(StreamParams, tunerPresent), offsetof(StreamParams, tuner),
        offsetof(StreamParams, playerHost), offsetof(StreamParams, playerPort), offsetof(StreamParams, streamUrl),
        offsetof(StreamParams, videoCapture), offsetof(StreamParams, audioCapture),
        offsetof(StreamParams, flvFile), offsetof(StreamParams, errorHandler),
        offsetof(StreamParams, masterStream), offsetof(StreamParams, grabWindow),
        offsetof(StreamParams, audioCodec), offsetof(StreamParams, videoCodec),
        offsetof(StreamParams, audioConfig), offsetof(StreamParams, audioConfigSize),
        offsetof(StreamParams, videoConfig), offsetof(StreamParams, videoConfigSize)};
    // Ties the list to the loop bound below: a field added to the list stops the build until both
    // numbers are raised.
    static_assert(sizeof offsets / sizeof offsets[0] == 45);
    // Each offset is compared with the one before it, and the message counts fields from one: i =
    // 1 compares status with pushMode and reports field 2.
    for (size_t i = 1; i < 45; ++i)
        EXPECT_LT(offsets[i - 1], offsets[i]) << "field " << i + 1;
    // Words shared between threads are whole aligned 32-bit words.
    EXPECT_EQ(offsetof(StreamParams, clientCount) % 4, 0u);
    EXPECT_EQ(offsetof(StreamParams, pushConnected) % 4, 0u);
    EXPECT_EQ(offsetof(StreamParams, status) % 4, 0u);
    EXPECT_EQ(sizeof(StreamParams().host), 260u);
    // 520 bytes are 260 two-byte units: 259 of text and the closing zero.
    EXPECT_EQ(sizeof(StreamParams().videoSourceName), 520u);
}

TEST(StreamParams, TextOf259CharactersFitsWithItsZero)
{
    StreamParams params{};
    // No byte starts as zero, so the terminator must come from CopyText, and a write past a
    // field's end shows as a changed 0x7F in its neighbour.
    std::memset(&params, 0x7F, sizeof params);
    std::string text(259, 'a');
    CopyText(params.host, text.c_str());
    EXPECT_EQ(std::string(params.host), text);
    EXPECT_EQ(params.port, 0x7F7F7F7F) << "the next field was overwritten";

    // Longer texts are cut so the zero still fits.
    std::string longer(300, 'b');
    CopyText(params.streamUrl, longer.c_str());
    EXPECT_EQ(std::string(params.streamUrl), longer.substr(0, 259));

    // The limit counts units, not bytes: 259 units of two bytes plus the zero fill the 520-byte
    // field exactly.
    std::u16string wide(259, u'\u00E9');
    CopyText(params.videoSourceName, wide.c_str());
    EXPECT_EQ(std::u16string(params.videoSourceName), wide);
    EXPECT_EQ(params.audioSourceName[0], 0x7F7F);
}

TEST(PluginEntries, SecondOpenChangesNothingAndCloseTwiceIsHarmless)
{
    LoadedPlugin plugin("tinyplugin.so");
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();

    TestStream first;
    TestStream second;
    plugin.Open(&first.params);
    EXPECT_EQ(first.params.clientCount, 1);
    EXPECT_EQ(first.params.haveVideo, 1) << "the worker runs when _Open returns";

    plugin.Open(&first.params);
    plugin.Open(&second.params);
    EXPECT_EQ(first.params.clientCount, 1);
    // The second record stays at zero, which shows that an open while the first is active leaves
    // the new record alone as well.
    EXPECT_EQ(second.params.clientCount, 0);

    // The close after a refused open closes the first instance, and its worker has ended.
    plugin.Close(&second.params);
    EXPECT_EQ(first.params.pushConnected, 1);
    EXPECT_EQ(first.params.haveVideo, 0);
    plugin.Close(&first.params);
    plugin.Close(&first.params);
    // Still 1 after two more closes, so a close with nothing open does not repeat the shutdown
    // work.
    EXPECT_EQ(first.params.pushConnected, 1);
}

TEST(PluginEntries, StopLeavesEveryFieldZero)
{
    LoadedPlugin plugin("tinyplugin.so");
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    TestStream stream;
    // Puts text in the record first, so the comparison below also proves that Stop clears what the
    // caller filled in.
    CopyText(stream.params.host, "127.0.0.1");
    plugin.Open(&stream.params);
    stream.Stop({&plugin});
    StreamParams zero{};
    // memcmp also compares padding between fields, which the braces alone need not clear.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&stream.params, &zero, sizeof zero), 0);
}

TEST(PluginEntries, ExportsOnlyTheEntryPoints)
{
    std::string command = "nm -D --defined-only " + ProgramFolder() + "tinyplugin.so";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        // The name follows the last space: a line ending in " T _Open" and a newline gives "_Open"
        // once the loop below trims the line end.
        auto space = s.rfind(' ');
        std::string name = s.substr(space + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        // The letter between spaces is the symbol's kind: T is code, D and B are data, W and V are
        // weak, u is unique. Other kinds are not collected.
        if (s.find(" T ") != std::string::npos || s.find(" D ") != std::string::npos ||
            s.find(" B ") != std::string::npos || s.find(" W ") != std::string::npos ||
            s.find(" V ") != std::string::npos || s.find(" u ") != std::string::npos)
            names.insert(name);
    }
    // A failed nm run stops the test here, before a partial list is compared.
    ASSERT_EQ(pclose(pipe), 0);
    // Equality of the sets catches a missing entry point as well as an extra export.
    EXPECT_EQ(names, (std::set<std::string>{"_Open", "_Close"}));
}

TEST(PluginEntries, MissingFileIsReported)
{
    LoadedPlugin plugin("no-such-plugin.so");
    EXPECT_FALSE(plugin.Loaded());
    EXPECT_FALSE(plugin.Error().empty());
}
