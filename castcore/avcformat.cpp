/*
 * Splits an H.264 Annex B stream into its units and repacks them for FLV. NextNalUnit steps
 * through the buffer using FindStartCode and a position that callers start at 0; the record
 * builder and both length-prefix functions are loops over it. Sizing and writing walk the same
 * units, so their byte counts agree.
 */
#include "avcformat.h"

#include <cstring>

int FindStartCode(const uint8_t* bytes, int size, int offset)
{
    if (!bytes || offset < 0)
        return -1;
    for (int p = offset; p + 3 <= size; ++p) {
        if (bytes[p] != 0 || bytes[p + 1] != 0)
            continue;
        if (bytes[p + 2] == 1)
            return p;
        // Matching from the first zero keeps a 4-byte code whole, instead of finding 00 00 01 one
        // byte later.
        if (bytes[p + 2] == 0 && p + 4 <= size && bytes[p + 3] == 1)
            return p;
    }
    return -1;
}

bool NextNalUnit(const uint8_t* bytes, int size, int* position, int* begin, int* end)
{
    for (;;) {
        int start = FindStartCode(bytes, size, *position);
        if (start < 0)
            return false;
        int b = start + (bytes[start + 2] == 1 ? 3 : 4);
        int next = FindStartCode(bytes, size, b);
        int e = next < 0 ? size : next;
        *position = e;
        // A unit cannot end in a zero byte, so zeros here are padding. In 00 00 01 65 88 00 00 00
        // 00 01 the next code starts at 6, and the unit is trimmed to bytes 3 to 4.
        while (e > b && bytes[e - 1] == 0)
            --e;
        // Two codes in a row enclose nothing; the loop goes on from the position already moved.
        if (e > b) {
            *begin = b;
            *end = e;
            return true;
        }
    }
}

int BuildAvcConfigRecord(const uint8_t* header, int headerSize, uint8_t* record, int capacity)
{
    if (!header || headerSize <= 0)
        return -1;
    int sps = -1, spsEnd = 0, pps = -1, ppsEnd = 0;
    int position = 0, begin = 0, end = 0;
    while (NextNalUnit(header, headerSize, &position, &begin, &end)) {
        // The low five bits hold the type: 0x67 gives 7, 0x68 gives 8.
        int type = header[begin] & 0x1f;
        if (type == 7 && sps < 0) {
            sps = begin;
            spsEnd = end;
        } else if (type == 8 && pps < 0) {
            pps = begin;
            ppsEnd = end;
        }
    }
    if (sps < 0 || pps < 0)
        return -1;
    int s = spsEnd - sps, p = ppsEnd - pps;
    // Each length is written in two bytes, hence 0xffff. The 15 is the record's fixed part: 8
    // bytes before the first set, 3 between the sets and 4 at the end.
    if (s > 0xffff || p > 0xffff || s + p + 15 > capacity)
        return -1;

    uint8_t* r = record;
    *r++ = 0x01;  // configurationVersion
    *r++ = 0x64;  // AVCProfileIndication
    *r++ = 0x00;  // profile_compatibility
    *r++ = 0x33;  // AVCLevelIndication
    *r++ = 0xff;  // lengthSizeMinusOne 3
    *r++ = 0xe1;  // one sequence parameter set
    *r++ = static_cast<uint8_t>(s >> 8);
    *r++ = static_cast<uint8_t>(s);
    std::memcpy(r, header + sps, size_t(s));
    r += s;
    *r++ = 0x01;  // one picture parameter set
    *r++ = static_cast<uint8_t>(p >> 8);
    *r++ = static_cast<uint8_t>(p);
    std::memcpy(r, header + pps, size_t(p));
    r += p;
    *r++ = 0xfc;
    *r++ = 0xf8;
    *r++ = 0xf8;
    *r++ = 0x00;
    return static_cast<int>(r - record);
}

int LengthPrefixedSize(const uint8_t* annexB, int size)
{
    int total = 0, position = 0, begin = 0, end = 0;
    // Each unit costs 4 bytes whatever its start code was, so units behind 3-byte codes can make
    // the result longer than the input.
    while (NextNalUnit(annexB, size, &position, &begin, &end))
        total += 4 + (end - begin);
    return total;
}

int ToLengthPrefixed(const uint8_t* annexB, int size, uint8_t* out)
{
    uint8_t* o = out;
    int position = 0, begin = 0, end = 0;
    while (NextNalUnit(annexB, size, &position, &begin, &end)) {
        // The length goes out high byte first: 300 becomes 00 00 01 2c.
        uint32_t n = static_cast<uint32_t>(end - begin);
        *o++ = static_cast<uint8_t>(n >> 24);
        *o++ = static_cast<uint8_t>(n >> 16);
        *o++ = static_cast<uint8_t>(n >> 8);
        *o++ = static_cast<uint8_t>(n);
        std::memcpy(o, annexB + begin, n);
        o += n;
    }
    return static_cast<int>(o - out);
}
