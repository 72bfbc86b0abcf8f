// The FLV byte layout: the one place that knows the file header, the tag header and its fields, the tag
// types and the codec bytes. The engine's writer and file relay, the relay server and the FLV file
// reader all read and write FLV through these names. Offsets count from the first byte of the 11-byte
// tag header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace flv {

// File header: "FLV", version 1, the flags byte, DataOffset 9; then PreviousTagSize0.
constexpr int kFileHeaderBytes = 9;
constexpr int kPreviousTagSizeBytes = 4;
constexpr int kStreamHeadBytes = kFileHeaderBytes + kPreviousTagSizeBytes;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kFlagAudio = 0x04;
constexpr uint8_t kFlagVideo = 0x01;
constexpr int kFlagsOffset = 4;

// Tag header: TagType (1), DataSize (3), Timestamp (3), TimestampExtended (1), StreamID (3).
constexpr int kTagHeaderBytes = 11;
constexpr int kTagBlockBytes = 12;  // the tag header and the first byte of the body
constexpr int kDataSizeOffset = 1;
constexpr int kTimestampOffset = 4;
constexpr int kTimestampExtendedOffset = 7;
constexpr int kStreamIdOffset = 8;
constexpr uint32_t kMaxDataSize = 0xFFFFFF;

// TagType: the low five bits; the top bits are reserved and the filter flag.
constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 0x12;

// First body byte of a video tag: FrameType in the high nibble, CodecID in the low one.
constexpr uint8_t kKeyFrame = 0x10;
constexpr uint8_t kInterFrame = 0x20;
constexpr uint8_t kCodecH263 = 0x02;
constexpr uint8_t kCodecAvc = 0x07;
// Second body byte of AVC and AAC tags.
constexpr uint8_t kAvcSequenceHeader = 0;
constexpr uint8_t kAvcNalu = 1;
constexpr uint8_t kAacSequenceHeader = 0;
constexpr uint8_t kAacRaw = 1;
// SoundFormat in the high nibble of an audio tag's first body byte.
constexpr uint8_t kSoundFormatMp3 = 2;
constexpr uint8_t kSoundFormatAac = 10;
// The rest of that byte: SoundRate (bits 2-3), SoundSize (bit 1), SoundType (bit 0).
constexpr uint8_t kSoundRate5k = 0x00;
constexpr uint8_t kSoundRate11k = 0x04;
constexpr uint8_t kSoundRate22k = 0x08;
constexpr uint8_t kSoundRate44k = 0x0C;
constexpr uint8_t kSound16Bit = 0x02;
constexpr uint8_t kSoundStereo = 0x01;

// AMF0 value types of script data.
constexpr uint8_t kAmf0Number = 0x00;
constexpr uint8_t kAmf0Boolean = 0x01;
constexpr uint8_t kAmf0String = 0x02;
constexpr uint8_t kAmf0Object = 0x03;
constexpr uint8_t kAmf0EcmaArray = 0x08;
constexpr uint8_t kAmf0ObjectEnd = 0x09;

inline uint32_t ReadBigEndian24(const uint8_t* p)
{
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
}

inline uint32_t ReadBigEndian32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The low 24 bits of value, most significant byte first; the top 8 bits are dropped.
inline void PutBigEndian24(uint8_t* to, uint32_t value)
{
    to[0] = static_cast<uint8_t>(value >> 16);
    to[1] = static_cast<uint8_t>(value >> 8);
    to[2] = static_cast<uint8_t>(value);
}

inline void PutBigEndian32(uint8_t* to, uint32_t value)
{
    to[0] = static_cast<uint8_t>(value >> 24);
    PutBigEndian24(to + 1, value);
}

inline uint8_t TagType(const uint8_t* tag) { return tag[0] & 0x1F; }

// Audio, video and script data are the only types a player reads; anything else (flag bits set,
// reserved values) is not passed on.
inline bool IsKnownTagType(uint8_t typeByte)
{
    return typeByte == kTagAudio || typeByte == kTagVideo || typeByte == kTagScript;
}

inline uint32_t DataSize(const uint8_t* tag) { return ReadBigEndian24(tag + kDataSizeOffset); }

inline void SetDataSize(uint8_t* tag, uint32_t size) { PutBigEndian24(tag + kDataSizeOffset, size); }

// The full 32-bit time: Timestamp (bytes 4-6) below, TimestampExtended (byte 7) as the top 8 bits.
inline uint32_t ReadTimestamp(const uint8_t* tag)
{
    return ReadBigEndian24(tag + kTimestampOffset) | (uint32_t{tag[kTimestampExtendedOffset]} << 24);
}

inline void WriteTimestamp(uint8_t* tag, uint32_t ms)
{
    PutBigEndian24(tag + kTimestampOffset, ms);
    tag[kTimestampExtendedOffset] = static_cast<uint8_t>(ms >> 24);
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
inline TagKind ClassifyTag(const uint8_t* tag, int64_t length)
{
    if (length < kTagBlockBytes)
        return TagKind::Other;
    uint32_t dataSize = DataSize(tag);
    uint8_t type = TagType(tag);
    uint8_t first = tag[kTagHeaderBytes];
    // The second body byte is AACPacketType or AVCPacketType; present only when DataSize >= 2.
    bool packetTypeZero = dataSize >= 2 && length >= kTagBlockBytes + 1 && tag[kTagBlockBytes] == 0;
    if (type == kTagAudio) {
        if (dataSize >= 1 && (first >> 4) == kSoundFormatAac && packetTypeZero)
            return TagKind::AudioConfig;
        return TagKind::Audio;
    }
    if (type == kTagVideo) {
        if (dataSize < 1)
            return TagKind::VideoOther;
        bool avc = (first & 0x0F) == kCodecAvc;
        if (avc && packetTypeZero)
            return TagKind::VideoConfig;
        if ((first >> 4) == (kKeyFrame >> 4) &&
            (!avc || (dataSize >= 2 && length >= kTagBlockBytes + 1 && tag[kTagBlockBytes] == kAvcNalu)))
            return TagKind::VideoKey;
        return TagKind::VideoOther;
    }
    return TagKind::Other;
}

// What follows a tag's body: the tag header and the body.
constexpr uint32_t PreviousTagSize(uint32_t dataSize) { return kTagHeaderBytes + dataSize; }

inline void PutTagHeader(uint8_t* to, uint8_t type, uint32_t dataSize, uint32_t ms)
{
    to[0] = type;
    SetDataSize(to, dataSize);
    WriteTimestamp(to, ms);
    PutBigEndian24(to + kStreamIdOffset, 0);
}

// The file header: "FLV", version 1, the two stream flags, DataOffset 9.
inline void PutFileHeader(uint8_t* to, bool video, bool audio)
{
    std::memcpy(to, "FLV", 3);
    to[3] = kVersion;
    to[kFlagsOffset] = static_cast<uint8_t>((video ? kFlagVideo : 0) | (audio ? kFlagAudio : 0));
    PutBigEndian32(to + 5, kFileHeaderBytes);
}

// One whole tag record as three pieces: what comes before the payload (optionally the file header and
// PreviousTagSize0, then the tag header and the body's leading codec bytes), the payload, which stays
// where the caller has it, and the PreviousTagSize. A value on the caller's stack: any number of
// threads may build records at once.
struct TagRecord {
    static constexpr int kMaxLead = 5;  // AVC: the video byte, AVCPacketType, CompositionTime
    uint8_t prefix[kStreamHeadBytes + kTagHeaderBytes + kMaxLead];
    size_t prefixSize = 0;
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    uint8_t trailer[kPreviousTagSizeBytes];

    // False for a record BuildTag refused: it holds nothing.
    bool Valid() const { return prefixSize != 0; }
    size_t Size() const { return Valid() ? prefixSize + payloadSize + sizeof trailer : 0; }
};

// A tag of the given type whose body is the lead bytes followed by size payload bytes. ms is its
// Timestamp (TimestampExtended takes the top 8 bits). A body longer than DataSize can tell
// (kMaxDataSize) cannot be FLV: the record is refused (not Valid).
inline TagRecord BuildTag(uint8_t type, std::initializer_list<uint8_t> lead, const uint8_t* payload,
                          uint32_t size, uint32_t ms)
{
    TagRecord record;
    if (uint64_t{lead.size()} + size > kMaxDataSize)
        return record;
    uint32_t dataSize = static_cast<uint32_t>(lead.size()) + size;
    PutTagHeader(record.prefix, type, dataSize, ms);
    record.prefixSize = kTagHeaderBytes;
    for (uint8_t byte : lead)
        record.prefix[record.prefixSize++] = byte;
    record.payload = payload;
    record.payloadSize = size;
    PutBigEndian32(record.trailer, PreviousTagSize(dataSize));
    return record;
}

// The script tag that opens a stream: onMetaData with an empty ECMA array.
inline TagRecord BuildEmptyMetaData()
{
    static const uint8_t body[] = {kAmf0String, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a',
                                   kAmf0EcmaArray, 0, 0, 0, 0,  // array count 0
                                   0, 0, kAmf0ObjectEnd};
    return BuildTag(kTagScript, {}, body, sizeof body, 0);
}

// A stream head: the file header and PreviousTagSize0 put in front of the script tag record.
inline TagRecord BuildStreamHead(bool video, bool audio, const TagRecord& script)
{
    TagRecord head = script;
    std::memmove(head.prefix + kStreamHeadBytes, script.prefix, script.prefixSize);
    PutFileHeader(head.prefix, video, audio);
    PutBigEndian32(head.prefix + kFileHeaderBytes, 0);
    head.prefixSize = kStreamHeadBytes + script.prefixSize;
    return head;
}

}  // namespace flv
