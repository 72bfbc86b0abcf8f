// What the relay reads in an FLV tag record: its size, and whether it is a codec configuration or
// a video key frame. Offsets count from the first byte of the 11-byte tag header.
#pragma once

#include <cstdint>

constexpr int kTagHeaderBytes = 11;
constexpr int kTagBlockBytes = 12;  // the tag header and the first byte of the body

constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;

inline int32_t ReadBigEndian24(const uint8_t* p)
{
    return (int32_t{p[0]} << 16) | (int32_t{p[1]} << 8) | int32_t{p[2]};
}

// The viewer's clock in the Timestamp (bytes 4-6) and its top byte in TimestampExtended (byte 7).
inline void WriteTimestamp(uint8_t* tag, uint32_t ms)
{
    tag[4] = static_cast<uint8_t>(ms >> 16);
    tag[5] = static_cast<uint8_t>(ms >> 8);
    tag[6] = static_cast<uint8_t>(ms);
    tag[7] = static_cast<uint8_t>(ms >> 24);
}

enum class TagKind {
    Other,          // script data, unknown types
    Audio,
    AudioConfig,    // AAC sequence header (AACPacketType 0)
    VideoKey,       // a key frame picture (FrameType 1)
    VideoConfig,    // AVC sequence header (AVCPacketType 0)
    VideoOther,     // inter frames and every other video tag
};

// tag: a whole tag record of length bytes (at least the 12-byte tag block).
inline TagKind ClassifyTag(const uint8_t* tag, int32_t length)
{
    if (length < kTagBlockBytes)
        return TagKind::Other;
    int32_t dataSize = ReadBigEndian24(tag + 1);
    uint8_t type = tag[0] & 0x1F;
    uint8_t first = tag[11];
    // The second body byte is AACPacketType or AVCPacketType; present only when DataSize >= 2.
    bool packetTypeZero = dataSize >= 2 && length >= kTagBlockBytes + 1 && tag[12] == 0;
    if (type == kTagAudio) {
        if (dataSize >= 1 && (first >> 4) == 10 && packetTypeZero)
            return TagKind::AudioConfig;
        return TagKind::Audio;
    }
    if (type == kTagVideo) {
        if (dataSize < 1)
            return TagKind::VideoOther;
        bool avc = (first & 0x0F) == 7;
        if (avc && packetTypeZero)
            return TagKind::VideoConfig;
        if ((first >> 4) == 1 && (!avc || (dataSize >= 2 && tag[12] == 1)))
            return TagKind::VideoKey;
        return TagKind::VideoOther;
    }
    return TagKind::Other;
}
