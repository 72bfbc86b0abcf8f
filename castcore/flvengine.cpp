#include "flvengine.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 0x12;
constexpr uint32_t kMetaDataSize = 21;            // script tag body: onMetaData and an empty array
constexpr uint32_t kTagHeaderSize = 11;
constexpr uint8_t kKeyFrame = 0x10;
constexpr uint8_t kInterFrame = 0x20;
constexpr uint8_t kCodecH263 = 0x02;
constexpr uint8_t kCodecAvc = 0x07;
constexpr uint8_t kAvcSequenceHeader = 0;
constexpr uint8_t kAvcFrame = 1;
constexpr uint8_t kAacSequenceHeader = 0;
constexpr uint8_t kAacRaw = 1;

}  // namespace

uint32_t ToBigEndian32(uint32_t value) { return htonl(value); }

uint16_t ToBigEndian16(uint16_t value) { return htons(value); }

void PutBigEndian24(uint8_t* to, uint32_t value)
{
    to[0] = static_cast<uint8_t>(value >> 16);
    to[1] = static_cast<uint8_t>(value >> 8);
    to[2] = static_cast<uint8_t>(value);
}

CFlvEngine::CFlvEngine() : params(nullptr), audioTagByte(0)
{
    InitFileHeader();
    InitScriptTagHeader();
    InitMetaData();
    InitObjectEnd();
    InitVideoTagHeader();
    InitAudioTagHeader();
    InitAvcPacketHeader();
}

CFlvEngine::~CFlvEngine() = default;

void CFlvEngine::InitFileHeader()
{
    std::memcpy(fileHeader, "FLV", 3);
    fileHeader[3] = 0x01;
    fileHeader[4] = 0;
    uint32_t dataOffset = ToBigEndian32(9);
    std::memcpy(fileHeader + 5, &dataOffset, 4);
    SetVideoFlag(false);
    SetAudioFlag(false);
}

void CFlvEngine::SetVideoFlag(bool on)
{
    fileHeader[4] = static_cast<uint8_t>(on ? fileHeader[4] | 0x01 : fileHeader[4] & ~0x01);
}

void CFlvEngine::SetAudioFlag(bool on)
{
    fileHeader[4] = static_cast<uint8_t>(on ? fileHeader[4] | 0x04 : fileHeader[4] & ~0x04);
}

void CFlvEngine::InitScriptTagHeader()
{
    std::memset(scriptTagStart, 0, sizeof scriptTagStart);
    scriptTagStart[4] = kTagScript;
}

void CFlvEngine::PutBigEndian32(uint32_t previousTagSize0)
{
    uint32_t value = ToBigEndian32(previousTagSize0);
    std::memcpy(scriptTagStart, &value, 4);
}

void CFlvEngine::SetScriptTagSize(uint32_t size) { PutBigEndian24(scriptTagStart + 5, size); }

void CFlvEngine::SetScriptTimestamp(uint32_t ms) { PutBigEndian24(scriptTagStart + 8, ms); }

void CFlvEngine::InitMetaData()
{
    metaDataBody[0] = 0x02;  // AMF0 string
    uint16_t length = ToBigEndian16(10);
    std::memcpy(metaDataBody + 1, &length, 2);
    std::memcpy(metaDataBody + 3, "onMetaData", 10);
    metaDataBody[13] = 0x08;  // AMF0 ECMA array
    SetMetaDataCount(0);
}

void CFlvEngine::SetMetaDataCount(uint32_t count)
{
    uint32_t value = ToBigEndian32(count & 0xFF);
    std::memcpy(metaDataBody + 14, &value, 4);
}

void CFlvEngine::InitObjectEnd()
{
    objectEnd[0] = 0;
    objectEnd[1] = 0;
    objectEnd[2] = 9;
}

void CFlvEngine::InitVideoTagHeader()
{
    std::memset(videoTagBlock, 0, sizeof videoTagBlock);
    videoTagBlock[0] = kTagVideo;
    videoTagBlock[11] = 0x12;
}

void CFlvEngine::InitAudioTagHeader()
{
    std::memset(audioTagBlock, 0, sizeof audioTagBlock);
    audioTagBlock[0] = kTagAudio;
    audioTagBlock[11] = 0x00;
}

void CFlvEngine::SetVideoTagSize(uint32_t size) { PutBigEndian24(videoTagBlock + 1, size); }

void CFlvEngine::SetAudioTagSize(uint32_t size) { PutBigEndian24(audioTagBlock + 1, size); }

void CFlvEngine::SetVideoTimestamp(uint32_t ms)
{
    PutBigEndian24(videoTagBlock + 4, ms);
    videoTagBlock[7] = static_cast<uint8_t>(ms >> 24);
}

void CFlvEngine::SetAudioTimestamp(uint32_t ms)
{
    PutBigEndian24(audioTagBlock + 4, ms);
    audioTagBlock[7] = static_cast<uint8_t>(ms >> 24);
}

void CFlvEngine::SetVideoHeaderByte(uint8_t value) { videoTagBlock[11] = value; }

void CFlvEngine::SetAudioHeaderByte(uint8_t value) { audioTagBlock[11] = value; }

void CFlvEngine::InitAvcPacketHeader()
{
    std::memset(avcPacketHeader, 0, sizeof avcPacketHeader);
    SetAvcPacketType(kAvcFrame);
}

void CFlvEngine::SetAvcPacketType(uint8_t type) { avcPacketHeader[0] = type; }

void CFlvEngine::SetCompositionTime(uint32_t ms) { PutBigEndian24(avcPacketHeader + 1, ms); }

int CFlvEngine::SendPreviousTagSize(CClient* client, uint32_t size)
{
    uint32_t value = ToBigEndian32(size);
    return client->Send(reinterpret_cast<const uint8_t*>(&value), 4);
}

void CFlvEngine::Init(StreamParams* record)
{
    params = record;
    uint8_t byte = record->audioCodec ? 0xA0 : 0x20;  // SoundFormat AAC or MP3
    byte |= 0x02;                                      // 16-bit samples
    const WAVEFORMATEX* format = record->audioFormat;
    uint32_t rate = format ? format->nSamplesPerSec : 0;
    if (format && format->nChannels == 2)
        byte |= 0x01;
    if (rate == 11025)
        byte |= 0x04;
    else if (rate == 22050)
        byte |= 0x08;
    else
        byte |= 0x0C;
    audioTagByte = byte;
}

int CFlvEngine::SendHeader(CClient* client)
{
    SetVideoFlag(params->haveVideo != 0);
    SetAudioFlag(params->haveAudio != 0);
    PutBigEndian32(0);
    SetScriptTimestamp(0);
    SetMetaDataCount(0);
    SetScriptTagSize(kMetaDataSize);
    client->Send(fileHeader, sizeof fileHeader);
    client->Send(scriptTagStart, sizeof scriptTagStart);
    client->Send(metaDataBody, sizeof metaDataBody);
    client->Send(objectEnd, sizeof objectEnd);
    return SendPreviousTagSize(client, kTagHeaderSize + kMetaDataSize);
}

void CFlvEngine::SendStart(CClient* client)
{
    if (!client->needsStart)
        return;
    SendHeader(client);
    // A fresh key frame and, for AVC, the configuration of the encoder that makes it.
    if (params->engine)
        params->engine->OnVideoFormat();
    if (params->haveAudio && params->audioCodec)
        SendAudioConfig(client);
    if (params->haveVideo && params->videoCodec)
        SendVideoConfig(client);
    client->needsStart = 0;
}

int CFlvEngine::SendAudio(CClient* client, const uint8_t* frame, int n)
{
    SendStart(client);
    SetAudioTimestamp(static_cast<uint32_t>(client->ElapsedMs()));
    SetAudioHeaderByte(audioTagByte);
    uint32_t size = static_cast<uint32_t>(n);
    if (params->audioCodec) {
        SetAudioTagSize(size + 2);
        client->Send(audioTagBlock, sizeof audioTagBlock);
        client->Send(&kAacRaw, 1);
        client->Send(frame, n);
        return SendPreviousTagSize(client, size + 13);
    }
    SetAudioTagSize(size + 1);
    client->Send(audioTagBlock, sizeof audioTagBlock);
    client->Send(frame, n);
    return SendPreviousTagSize(client, size + 12);
}

int CFlvEngine::SendVideo(CClient* client, const uint8_t* frame, int n, int keyFrame)
{
    SendStart(client);
    if (client->needsKeyFrame) {
        // An inter frame cannot be decoded by a receiver that has had no key frame yet: it waits for
        // the one the reopened encoder makes. A broken start still tells the sink to drop it.
        if (!keyFrame)
            return client->sendFailed ? 0 : 1;
        client->needsKeyFrame = 0;
    }
    SetVideoTimestamp(static_cast<uint32_t>(client->ElapsedMs()));
    uint32_t size = static_cast<uint32_t>(n);
    uint8_t frameType = keyFrame ? kKeyFrame : kInterFrame;
    if (params->videoCodec) {
        SetAvcPacketType(kAvcFrame);
        SetCompositionTime(0);
        SetVideoTagSize(size + 5);
        SetVideoHeaderByte(frameType | kCodecAvc);
        client->Send(videoTagBlock, sizeof videoTagBlock);
        client->Send(avcPacketHeader, sizeof avcPacketHeader);
        client->Send(frame, n);
        return SendPreviousTagSize(client, size + 16);
    }
    SetVideoTagSize(size + 1);
    SetVideoHeaderByte(frameType | kCodecH263);
    client->Send(videoTagBlock, sizeof videoTagBlock);
    client->Send(frame, n);
    return SendPreviousTagSize(client, size + 12);
}

int CFlvEngine::SendAudioConfig(CClient* client)
{
    if (!params->audioConfig)
        return -1;
    uint32_t size = static_cast<uint32_t>(params->audioConfigSize);
    SetAudioTimestamp(0);
    SetAudioTagSize(size + 2);
    SetAudioHeaderByte(audioTagByte);
    client->Send(audioTagBlock, sizeof audioTagBlock);
    client->Send(&kAacSequenceHeader, 1);
    client->Send(params->audioConfig, params->audioConfigSize);
    return SendPreviousTagSize(client, size + 13);
}

int CFlvEngine::SendVideoConfig(CClient* client)
{
    if (!params->videoConfig)
        return -1;
    uint32_t size = static_cast<uint32_t>(params->videoConfigSize);
    SetAvcPacketType(kAvcSequenceHeader);
    SetCompositionTime(0);
    SetVideoTimestamp(0);
    SetVideoTagSize(size + 5);
    SetVideoHeaderByte(kKeyFrame | kCodecAvc);
    client->Send(videoTagBlock, sizeof videoTagBlock);
    client->Send(avcPacketHeader, sizeof avcPacketHeader);
    client->Send(params->videoConfig, params->videoConfigSize);
    return SendPreviousTagSize(client, size + 16);
}
