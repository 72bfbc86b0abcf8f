// Reading FLV bytes back in tests: the head, every tag record, and the HTTP head in front of a pull
// stream. Shared by the castcore tests of both the network and the encoding side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace flvparse {

inline uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t Be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | Be24(p + 1); }

struct Tag {
    size_t offset = 0;           // where the record starts in the parsed bytes
    uint8_t type = 0;            // 8 audio, 9 video, 18 script
    uint32_t dataSize = 0;
    uint32_t timestamp = 0;      // the 24-bit Timestamp field
    uint8_t timestampExtended = 0;
    uint32_t streamId = 0;
    std::vector<uint8_t> body;   // DataSize bytes
    uint32_t previousTagSize = 0;

    // The whole 32-bit time: TimestampExtended above the 24-bit Timestamp.
    uint32_t Time() const { return (uint32_t(timestampExtended) << 24) | timestamp; }
    bool IsAudio() const { return type == 8; }
    bool IsVideo() const { return type == 9; }
    uint8_t FirstByte() const { return body.empty() ? 0 : body[0]; }
    bool IsKeyFrame() const { return IsVideo() && (FirstByte() & 0xF0) == 0x10; }
    // Sequence headers: AAC packet type 0, AVC packet type 0.
    bool IsAacSequenceHeader() const { return IsAudio() && (FirstByte() >> 4) == 10 && body.size() > 1 && body[1] == 0; }
    bool IsAvcSequenceHeader() const { return IsVideo() && (FirstByte() & 0x0F) == 7 && body.size() > 1 && body[1] == 0; }
    // A frame of coded media: not a sequence header nor an AVC end-of-sequence marker.
    bool IsMediaFrame() const
    {
        if (IsAudio())
            return !IsAacSequenceHeader();
        if (IsVideo())
            return (FirstByte() & 0x0F) != 7 || (body.size() > 1 && body[1] == 1);
        return false;
    }
    // The codec payload after the tag byte and packet type / composition time bytes.
    std::vector<uint8_t> Payload() const
    {
        size_t skip = 1;
        if (IsAudio() && (FirstByte() >> 4) == 10)
            skip = 2;
        else if (IsVideo() && (FirstByte() & 0x0F) == 7)
            skip = 5;
        if (body.size() < skip)
            return {};
        return std::vector<uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(skip), body.end());
    }
};

struct Stream {
    bool hasHead = false;        // the 9-byte file header and PreviousTagSize0 were there
    uint8_t header[9] = {};
    uint32_t previousTagSize0 = 0;
    std::vector<Tag> tags;       // every complete record
    size_t consumed = 0;         // bytes taken by the head and the complete records
    std::string error;           // set when a record is inconsistent (not for an unfinished tail)

    uint8_t TypeFlags() const { return header[4]; }
};

// Parses a stream that may still be growing: an unfinished last record is left out, not an error.
// withHead false: the bytes start at a tag record (a relay's tags without a head).
inline Stream Parse(const uint8_t* data, size_t size, bool withHead = true)
{
    Stream out;
    size_t pos = 0;
    if (withHead) {
        if (size < 13)
            return out;
        if (std::memcmp(data, "FLV", 3) != 0) {
            out.error = "no FLV signature";
            return out;
        }
        std::memcpy(out.header, data, 9);
        out.previousTagSize0 = Be32(data + 9);
        out.hasHead = true;
        pos = 13;
    }
    out.consumed = pos;
    while (size - pos >= 11) {
        Tag tag;
        tag.offset = pos;
        tag.type = data[pos];
        tag.dataSize = Be24(data + pos + 1);
        tag.timestamp = Be24(data + pos + 4);
        tag.timestampExtended = data[pos + 7];
        tag.streamId = Be24(data + pos + 8);
        if (size - pos < 11 + size_t(tag.dataSize) + 4)
            break;
        tag.body.assign(data + pos + 11, data + pos + 11 + tag.dataSize);
        tag.previousTagSize = Be32(data + pos + 11 + tag.dataSize);
        if (tag.previousTagSize != 11 + tag.dataSize) {
            out.error = "PreviousTagSize " + std::to_string(tag.previousTagSize) + " after a tag of DataSize " +
                        std::to_string(tag.dataSize) + " at offset " + std::to_string(pos);
            return out;
        }
        pos += 11 + tag.dataSize + 4;
        out.consumed = pos;
        out.tags.push_back(std::move(tag));
    }
    return out;
}

inline Stream Parse(const std::vector<uint8_t>& bytes, bool withHead = true)
{
    return Parse(bytes.data(), bytes.size(), withHead);
}

// The bytes of a pull stream split at the end of its HTTP head ("\r\n\r\n"); head empty when the
// bytes do not hold a whole one yet.
struct HttpSplit {
    std::string head;
    std::vector<uint8_t> body;
};

inline HttpSplit SplitHttp(const std::vector<uint8_t>& bytes)
{
    static const char kEnd[] = "\r\n\r\n";
    HttpSplit out;
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (std::memcmp(bytes.data() + i, kEnd, 4) == 0) {
            out.head.assign(reinterpret_cast<const char*>(bytes.data()), i + 4);
            out.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i + 4), bytes.end());
            break;
        }
    }
    return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bool(out);
}

}  // namespace flvparse
