// The AVC configuration record and the length-prefixed frame form, from hand-made byte streams.
#include "avcformat.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kLong = {0, 0, 0, 1};
const Bytes kShort = {0, 0, 1};

}  // namespace

TEST(AvcConfig, ThreeUnitHeaderGivesTheRecordLayout)
{
    // A first unit (here an SEI), a 10-byte sequence parameter set and a 4-byte picture parameter set.
    Bytes sei = {0x06, 0x05, 0x01, 0x80};
    Bytes sps = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb};
    Bytes pps = {0x68, 0xeb, 0xe3, 0xcb};
    Bytes header = Cat({kLong, sei, kLong, sps, kLong, pps});
    uint8_t record[4096];
    int n = BuildAvcConfigRecord(header.data(), int(header.size()), record, sizeof record);
    ASSERT_EQ(n, 29);
    Bytes expected = Cat({{0x01, 0x64, 0x00, 0x33, 0xff, 0xe1, 0x00, 0x0a}, sps, {0x01, 0x00, 0x04}, pps,
                          {0xfc, 0xf8, 0xf8, 0x00}});
    EXPECT_EQ(Bytes(record, record + n), expected);
}

TEST(AvcConfig, UnitsAreFoundByTypeWhereverTheyStand)
{
    Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0x95};
    Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    uint8_t record[4096];
    struct Case {
        const char* name;
        Bytes header;
        int size;  // -1: no record
    } cases[] = {
        // libx264's order: the two parameter sets with nothing before them.
        {"sps, pps", Cat({kLong, sps, kLong, pps}), 5 + 4 + 15},
        {"pps first", Cat({kLong, pps, kLong, sps}), 5 + 4 + 15},
        {"short start codes, trailing zeros", Cat({kShort, sps, {0, 0}, kShort, pps, {0}}), 5 + 4 + 15},
        {"no pps", Cat({kLong, sps, kLong, {0x06, 0x01}}), -1},
        {"no start code", Cat({sps, pps}), -1},
        {"empty", Bytes{}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int n = BuildAvcConfigRecord(c.header.data(), int(c.header.size()), record, sizeof record);
        ASSERT_EQ(n, c.size);
        if (n > 0) {
            EXPECT_EQ(Bytes(record + 6, record + 8), (Bytes{0x00, 0x05}));
            EXPECT_EQ(record[8], 0x67);
            EXPECT_EQ(record[8 + 5 + 3], 0x68);
        }
    }
    // A record that would not fit the buffer is not built.
    Bytes big(5000, 0x55);
    big[0] = 0x67;
    Bytes header = Cat({kLong, big, kLong, pps});
    EXPECT_EQ(BuildAvcConfigRecord(header.data(), int(header.size()), record, sizeof record), -1);
}

TEST(AvcFrames, StartCodesBecomeFourByteLengths)
{
    Bytes sei = {0x06, 0x05, 0x02, 0x10, 0x80};
    Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x03, 0x01, 0x7f};  // 00 03 01: an escaped byte, not a start code
    Bytes slice = {0x65, 0x01, 0x02};
    Bytes frame = Cat({kShort, sei, kLong, idr, kShort, slice});
    int n = LengthPrefixedSize(frame.data(), int(frame.size()));
    Bytes expected = Cat({{0, 0, 0, 5}, sei, {0, 0, 0, 7}, idr, {0, 0, 0, 3}, slice});
    ASSERT_EQ(n, int(expected.size()));
    Bytes out(size_t(n), 0);
    EXPECT_EQ(ToLengthPrefixed(frame.data(), int(frame.size()), out.data()), n);
    EXPECT_EQ(out, expected);
}
