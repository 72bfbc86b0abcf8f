/*
 * Relays FLV data held in a CFlvFile over a loopback connection and compares what arrives with the
 * source bytes. The tests build tag records in memory, load them into the reader's buffers and
 * then call the send functions. The head with its first tag and the current tag sit in separate
 * buffers, so a test must fill the ones its send call reads.
 */
#include "filerelay.h"
#include "flvfilefill.h"
#include "netfixture.h"

#include <gtest/gtest.h>

namespace {

const uint8_t kFileHeader[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FileRelay, HeadIsTheHeadBlockAndTheWholeFirstTagWhateverItsType)
{
    // A file that starts with an audio tag, not with onMetaData.
    auto first = flvfill::Record(8, 0, 0, {0x2F, 1, 2, 3, 4});
    auto file = Concat({std::vector<uint8_t>(kFileHeader, kFileHeader + 13), first});
    CFlvFile reader;
    ASSERT_TRUE(flvfill::MemoryFile::From(file).LoadHead(reader));
    // The 11-byte tag header is already in the 24-byte head block (13 + 11), so what remains is
    // the 5-byte body and its 4-byte PreviousTagSize.
    EXPECT_EQ(reader.firstTagSize, 5u + 4u);

    LoopbackReceiver receiver;
    EXPECT_EQ(SendFileHead(&reader, receiver.near), 1);
    EXPECT_EQ(receiver.Await(file.size()), file);
}

TEST(FileRelay, TagGoesOutWholeAndStampedWithTheReceiversClock)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        uint8_t fileExtended;
        bool stamp;
        int32_t ms;
        uint8_t ts[4];  // Timestamp bytes 4-6 and TimestampExtended as sent
    } cases[] = {
        {"as in the file", {0x17, 1, 0, 0, 0, 9, 9}, 0x02, false, 0, {0x12, 0x34, 0x56, 0x02}},
        {"DataSize 0: 12 + 3 bytes", {}, 0, false, 0, {0x12, 0x34, 0x56, 0x00}},
        {"receiver clock replaces the file's time", {0x2F, 1}, 0x02, true, 0x00ABCDEF, {0xAB, 0xCD, 0xEF, 0x00}},
        {"clock past 2^24 ms", {0x2F, 1}, 0x00, true, 0x01020304, {0x02, 0x03, 0x04, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = flvfill::Record(9, 0x123456, c.fileExtended, c.body);
        CFlvFile reader;
        flvfill::SetTag(reader, record.data(), record.size());
        // The reader splits a record after byte 12, one byte past the tag header. A record is body
        // + 15 bytes, which leaves body + 3; with an empty body those are the last three bytes of
        // PreviousTagSize.
        EXPECT_EQ(reader.tagBodySize, c.body.size() + 3);
        LoopbackReceiver receiver;
        EXPECT_EQ(c.stamp ? SendFileTagAt(&reader, receiver.near, c.ms) : SendFileTag(&reader, receiver.near), 1);
        auto expected = record;
        // Bytes 4 to 7 are the sole difference allowed; the rest must match the file.
        std::copy(c.ts, c.ts + 4, expected.begin() + 4);
        EXPECT_EQ(receiver.Await(record.size()), expected);
    }
}

TEST(FileRelay, BrokenConnectionFails)
{
    auto record = flvfill::Record(9, 40, 0, {0x22, 5, 5, 5});
    CFlvFile reader;
    flvfill::SetTag(reader, record.data(), record.size());
    ASSERT_TRUE(flvfill::MemoryFile::From(Concat({std::vector<uint8_t>(kFileHeader, kFileHeader + 13), record})).LoadHead(reader));
    LoopbackReceiver receiver;
    receiver.Reset();
    EXPECT_EQ(SendFileHead(&reader, receiver.near), 0);
    EXPECT_EQ(SendFileTag(&reader, receiver.near), 0);
    EXPECT_EQ(SendFileTagAt(&reader, receiver.near, 5), 0);
}

}  // namespace
