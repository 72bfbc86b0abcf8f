// The FLV writer: turns encoded frames into one FLV stream per receiver.
#pragma once

#include "client.h"
#include "fanout.h"
#include "streamparams.h"

#include <cstddef>
#include <cstdint>

// Big-endian stores of the record fields.
uint32_t ToBigEndian32(uint32_t value);
uint16_t ToBigEndian16(uint16_t value);

class CFlvEngine {
public:
    CFlvEngine();
    virtual ~CFlvEngine();
    CFlvEngine(const CFlvEngine&) = delete;
    CFlvEngine& operator=(const CFlvEngine&) = delete;

    // Keeps the record and computes the audio tag byte from the audio format as it is now.
    void Init(StreamParams* params);
    // The 49-byte stream head; 1 when its last send went out whole.
    int SendHeader(CClient* client);
    // The stream start, only while the receiver still needs it: head, a fresh key frame asked of the
    // engine, the sequence headers.
    void SendStart(CClient* client);
    // One tag each, preceded by the stream start when needed; 1 when the tag went out whole, else 0.
    int SendAudio(CClient* client, const uint8_t* frame, int n);
    int SendVideo(CClient* client, const uint8_t* frame, int n, int keyFrame);
    // The AAC and AVC sequence headers; -1 when the record holds no configuration (nothing sent).
    int SendAudioConfig(CClient* client);
    int SendVideoConfig(CClient* client);

    // The same records built once into a shared block, for a fan-out to many receivers: Timestamp 0,
    // which each receiver's own header replaces. Null when memory ran out (or, for the sequence
    // headers, when the record holds no configuration).
    fan::Block* MakeHeader();
    fan::Block* MakeAudio(const uint8_t* frame, int n);
    fan::Block* MakeVideo(const uint8_t* frame, int n, int keyFrame);
    fan::Block* MakeAudioConfig();
    fan::Block* MakeVideoConfig();

    StreamParams* params;
    uint8_t fileHeader[9];
    uint8_t scriptTagStart[15];
    uint8_t metaDataBody[18];
    uint8_t objectEnd[3];
    uint8_t avcPacketHeader[4];
    uint8_t videoTagBlock[12];
    uint8_t audioTagBlock[12];
    uint8_t audioTagByte;

private:
    // The pieces of one record, in order, pointing into the writer's fields and the caller's frame.
    struct Pieces {
        const uint8_t* data[5];
        size_t size[5];
        int count = 0;
        void Add(const void* bytes, size_t n)
        {
            data[count] = static_cast<const uint8_t*>(bytes);
            size[count++] = n;
        }
    };
    void HeaderPieces(Pieces& pieces);
    void AudioPieces(Pieces& pieces, const uint8_t* frame, int n, uint32_t ms);
    void VideoPieces(Pieces& pieces, const uint8_t* frame, int n, int keyFrame, uint32_t ms);
    // False when the record holds no configuration.
    bool AudioConfigPieces(Pieces& pieces);
    bool VideoConfigPieces(Pieces& pieces);
    // Every piece in its own send; the result of the last one (1 when it went out whole).
    int SendPieces(CClient* client, const Pieces& pieces);
    static fan::Block* Gather(const Pieces& pieces);
    void SetPreviousTagSize(uint32_t size);

    void InitFileHeader();
    void SetVideoFlag(bool on);
    void SetAudioFlag(bool on);
    void InitScriptTagHeader();
    void PutBigEndian32(uint32_t previousTagSize0);
    void SetScriptTagSize(uint32_t size);
    void SetScriptTimestamp(uint32_t ms);
    void InitMetaData();
    void SetMetaDataCount(uint32_t count);
    void InitObjectEnd();
    void InitVideoTagHeader();
    void InitAudioTagHeader();
    void SetVideoTagSize(uint32_t size);
    void SetAudioTagSize(uint32_t size);
    // Timestamp bytes 4-6 and, above them, TimestampExtended byte 7: a receiver's clock goes out whole.
    void SetVideoTimestamp(uint32_t ms);
    void SetAudioTimestamp(uint32_t ms);
    void SetVideoHeaderByte(uint8_t value);
    void SetAudioHeaderByte(uint8_t value);
    void InitAvcPacketHeader();
    void SetAvcPacketType(uint8_t type);
    void SetCompositionTime(uint32_t ms);

    uint8_t previousTagSize_[4] = {};
};
