#include "flvengine.h"

#include "flvformat.h"

#include <arpa/inet.h>
#include <cstring>

using flv::PutBigEndian24;

namespace {

constexpr uint32_t kMetaDataSize = 21;  // script tag body: onMetaData and an empty array

}  // namespace

uint32_t ToBigEndian32(uint32_t value) { return htonl(value); }

uint16_t ToBigEndian16(uint16_t value) { return htons(value); }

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
    fileHeader[3] = flv::kVersion;
    fileHeader[flv::kFlagsOffset] = 0;
    uint32_t dataOffset = ToBigEndian32(9);
    std::memcpy(fileHeader + 5, &dataOffset, 4);
    SetVideoFlag(false);
    SetAudioFlag(false);
}

void CFlvEngine::SetVideoFlag(bool on)
{
    uint8_t& flags = fileHeader[flv::kFlagsOffset];
    flags = static_cast<uint8_t>(on ? flags | flv::kFlagVideo : flags & ~flv::kFlagVideo);
}

void CFlvEngine::SetAudioFlag(bool on)
{
    uint8_t& flags = fileHeader[flv::kFlagsOffset];
    flags = static_cast<uint8_t>(on ? flags | flv::kFlagAudio : flags & ~flv::kFlagAudio);
}

void CFlvEngine::InitScriptTagHeader()
{
    std::memset(scriptTagStart, 0, sizeof scriptTagStart);
    scriptTagStart[flv::kPreviousTagSizeBytes] = flv::kTagScript;
}

void CFlvEngine::PutBigEndian32(uint32_t previousTagSize0)
{
    uint32_t value = ToBigEndian32(previousTagSize0);
    std::memcpy(scriptTagStart, &value, 4);
}

void CFlvEngine::SetScriptTagSize(uint32_t size) { flv::SetDataSize(scriptTagStart + flv::kPreviousTagSizeBytes, size); }

void CFlvEngine::SetScriptTimestamp(uint32_t ms)
{
    PutBigEndian24(scriptTagStart + flv::kPreviousTagSizeBytes + flv::kTimestampOffset, ms);
}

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
    videoTagBlock[0] = flv::kTagVideo;
    videoTagBlock[flv::kTagHeaderBytes] = flv::kKeyFrame | flv::kCodecH263;
}

void CFlvEngine::InitAudioTagHeader()
{
    std::memset(audioTagBlock, 0, sizeof audioTagBlock);
    audioTagBlock[0] = flv::kTagAudio;
    audioTagBlock[flv::kTagHeaderBytes] = 0x00;
}

void CFlvEngine::SetVideoTagSize(uint32_t size) { flv::SetDataSize(videoTagBlock, size); }

void CFlvEngine::SetAudioTagSize(uint32_t size) { flv::SetDataSize(audioTagBlock, size); }

void CFlvEngine::SetVideoTimestamp(uint32_t ms) { flv::WriteTimestamp(videoTagBlock, ms); }

void CFlvEngine::SetAudioTimestamp(uint32_t ms) { flv::WriteTimestamp(audioTagBlock, ms); }

void CFlvEngine::SetVideoHeaderByte(uint8_t value) { videoTagBlock[flv::kTagHeaderBytes] = value; }

void CFlvEngine::SetAudioHeaderByte(uint8_t value) { audioTagBlock[flv::kTagHeaderBytes] = value; }

void CFlvEngine::InitAvcPacketHeader()
{
    std::memset(avcPacketHeader, 0, sizeof avcPacketHeader);
    SetAvcPacketType(flv::kAvcNalu);
}

void CFlvEngine::SetAvcPacketType(uint8_t type) { avcPacketHeader[0] = type; }

void CFlvEngine::SetCompositionTime(uint32_t ms) { PutBigEndian24(avcPacketHeader + 1, ms); }

void CFlvEngine::SetPreviousTagSize(uint32_t size)
{
    flv::PutBigEndian32(previousTagSize_, size);
}

int CFlvEngine::SendPieces(CClient* client, const Pieces& pieces)
{
    int result = 0;
    for (int i = 0; i < pieces.count; ++i)
        result = client->Send(pieces.data[i], static_cast<int>(pieces.size[i]));
    return result;
}

fan::Block* CFlvEngine::Gather(const Pieces& pieces)
{
    size_t total = 0;
    for (int i = 0; i < pieces.count; ++i)
        total += pieces.size[i];
    fan::Block* block = fan::Block::Create(total);
    if (!block)
        return nullptr;
    uint8_t* to = block->Data();
    for (int i = 0; i < pieces.count; ++i) {
        std::memcpy(to, pieces.data[i], pieces.size[i]);
        to += pieces.size[i];
    }
    return block;
}

void CFlvEngine::Init(StreamParams* record)
{
    params = record;
    uint8_t format4 = record->audioCodec ? flv::kSoundFormatAac : flv::kSoundFormatMp3;
    uint8_t byte = static_cast<uint8_t>(format4 << 4) | flv::kSound16Bit;
    const WAVEFORMATEX* format = record->audioFormat;
    uint32_t rate = format ? format->nSamplesPerSec : 0;
    if (format && format->nChannels == 2)
        byte |= flv::kSoundStereo;
    if (rate == 11025)
        byte |= flv::kSoundRate11k;
    else if (rate == 22050)
        byte |= flv::kSoundRate22k;
    else
        byte |= flv::kSoundRate44k;
    audioTagByte = byte;
}

void CFlvEngine::HeaderPieces(Pieces& pieces)
{
    SetVideoFlag(params->haveVideo != 0);
    SetAudioFlag(params->haveAudio != 0);
    PutBigEndian32(0);
    SetScriptTimestamp(0);
    SetMetaDataCount(0);
    SetScriptTagSize(kMetaDataSize);
    SetPreviousTagSize(flv::kTagHeaderBytes + kMetaDataSize);
    pieces.Add(fileHeader, sizeof fileHeader);
    pieces.Add(scriptTagStart, sizeof scriptTagStart);
    pieces.Add(metaDataBody, sizeof metaDataBody);
    pieces.Add(objectEnd, sizeof objectEnd);
    pieces.Add(previousTagSize_, sizeof previousTagSize_);
}

int CFlvEngine::SendHeader(CClient* client)
{
    Pieces pieces;
    HeaderPieces(pieces);
    return SendPieces(client, pieces);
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

void CFlvEngine::AudioPieces(Pieces& pieces, const uint8_t* frame, int n, uint32_t ms)
{
    SetAudioTimestamp(ms);
    SetAudioHeaderByte(audioTagByte);
    uint32_t size = static_cast<uint32_t>(n);
    pieces.Add(audioTagBlock, sizeof audioTagBlock);
    if (params->audioCodec) {
        SetAudioTagSize(size + 2);
        pieces.Add(&flv::kAacRaw, 1);
        SetPreviousTagSize(size + 13);
    } else {
        SetAudioTagSize(size + 1);
        SetPreviousTagSize(size + 12);
    }
    pieces.Add(frame, size);
    pieces.Add(previousTagSize_, sizeof previousTagSize_);
}

void CFlvEngine::VideoPieces(Pieces& pieces, const uint8_t* frame, int n, int keyFrame, uint32_t ms)
{
    SetVideoTimestamp(ms);
    uint32_t size = static_cast<uint32_t>(n);
    uint8_t frameType = keyFrame ? flv::kKeyFrame : flv::kInterFrame;
    pieces.Add(videoTagBlock, sizeof videoTagBlock);
    if (params->videoCodec) {
        SetAvcPacketType(flv::kAvcNalu);
        SetCompositionTime(0);
        SetVideoTagSize(size + 5);
        SetVideoHeaderByte(frameType | flv::kCodecAvc);
        pieces.Add(avcPacketHeader, sizeof avcPacketHeader);
        SetPreviousTagSize(size + 16);
    } else {
        SetVideoTagSize(size + 1);
        SetVideoHeaderByte(frameType | flv::kCodecH263);
        SetPreviousTagSize(size + 12);
    }
    pieces.Add(frame, size);
    pieces.Add(previousTagSize_, sizeof previousTagSize_);
}

bool CFlvEngine::AudioConfigPieces(Pieces& pieces)
{
    if (!params->audioConfig)
        return false;
    uint32_t size = static_cast<uint32_t>(params->audioConfigSize);
    SetAudioTimestamp(0);
    SetAudioTagSize(size + 2);
    SetAudioHeaderByte(audioTagByte);
    SetPreviousTagSize(size + 13);
    pieces.Add(audioTagBlock, sizeof audioTagBlock);
    pieces.Add(&flv::kAacSequenceHeader, 1);
    pieces.Add(params->audioConfig, size);
    pieces.Add(previousTagSize_, sizeof previousTagSize_);
    return true;
}

bool CFlvEngine::VideoConfigPieces(Pieces& pieces)
{
    if (!params->videoConfig)
        return false;
    uint32_t size = static_cast<uint32_t>(params->videoConfigSize);
    SetAvcPacketType(flv::kAvcSequenceHeader);
    SetCompositionTime(0);
    SetVideoTimestamp(0);
    SetVideoTagSize(size + 5);
    SetVideoHeaderByte(flv::kKeyFrame | flv::kCodecAvc);
    SetPreviousTagSize(size + 16);
    pieces.Add(videoTagBlock, sizeof videoTagBlock);
    pieces.Add(avcPacketHeader, sizeof avcPacketHeader);
    pieces.Add(params->videoConfig, size);
    pieces.Add(previousTagSize_, sizeof previousTagSize_);
    return true;
}

int CFlvEngine::SendAudio(CClient* client, const uint8_t* frame, int n)
{
    SendStart(client);
    Pieces pieces;
    AudioPieces(pieces, frame, n, static_cast<uint32_t>(client->ElapsedMs()));
    return SendPieces(client, pieces);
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
    Pieces pieces;
    VideoPieces(pieces, frame, n, keyFrame, static_cast<uint32_t>(client->ElapsedMs()));
    return SendPieces(client, pieces);
}

int CFlvEngine::SendAudioConfig(CClient* client)
{
    Pieces pieces;
    return AudioConfigPieces(pieces) ? SendPieces(client, pieces) : -1;
}

int CFlvEngine::SendVideoConfig(CClient* client)
{
    Pieces pieces;
    return VideoConfigPieces(pieces) ? SendPieces(client, pieces) : -1;
}

fan::Block* CFlvEngine::MakeHeader()
{
    Pieces pieces;
    HeaderPieces(pieces);
    return Gather(pieces);
}

fan::Block* CFlvEngine::MakeAudio(const uint8_t* frame, int n)
{
    Pieces pieces;
    AudioPieces(pieces, frame, n, 0);
    return Gather(pieces);
}

fan::Block* CFlvEngine::MakeVideo(const uint8_t* frame, int n, int keyFrame)
{
    Pieces pieces;
    VideoPieces(pieces, frame, n, keyFrame, 0);
    return Gather(pieces);
}

fan::Block* CFlvEngine::MakeAudioConfig()
{
    Pieces pieces;
    return AudioConfigPieces(pieces) ? Gather(pieces) : nullptr;
}

fan::Block* CFlvEngine::MakeVideoConfig()
{
    Pieces pieces;
    return VideoConfigPieces(pieces) ? Gather(pieces) : nullptr;
}
