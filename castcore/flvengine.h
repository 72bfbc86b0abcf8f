// The FLV writer: turns encoded frames into one FLV stream per receiver.
#pragma once

#include "client.h"
#include "fanout.h"
#include "flvformat.h"
#include "streamparams.h"

#include <cstddef>
#include <cstdint>

// The first body byte of every audio tag, from the codec and the sound as it is encoded.
uint8_t AudioTagByteFor(const StreamParams& params);

// Builds every record from the stream record alone, on the caller's stack: nothing is shared between
// calls, so building needs no lock. The sends go to one receiver; the Make calls build a record once
// into a shared block for a fan-out (Timestamp 0, which each receiver's own header replaces; null when
// memory ran out, when a frame is larger than a tag can carry or, for the sequence headers, when the
// record holds no configuration). A frame larger than a tag can carry is never sent: it is left out.
class CFlvEngine {
public:
    CFlvEngine();
    virtual ~CFlvEngine();
    CFlvEngine(const CFlvEngine&) = delete;
    CFlvEngine& operator=(const CFlvEngine&) = delete;

    // Keeps the record and computes the audio tag byte from the audio format as it is now; called
    // again when the sound format changes.
    void Init(StreamParams* params);
    // The 49-byte stream head; 1 when its last send went out whole.
    int SendHeader(CClient* client);
    // The stream start, only while the receiver still needs it: head, a fresh key frame asked of the
    // engine, the sequence headers.
    void SendStart(CClient* client);
    // One tag each, for a frame made at atUs (the monotonic clock), preceded by the stream start when
    // needed; 1 when the tag went out whole (or was left out for this receiver), else 0.
    int SendAudio(CClient* client, const uint8_t* frame, int n, int64_t atUs);
    int SendVideo(CClient* client, const uint8_t* frame, int n, int keyFrame, int64_t atUs);
    // The AAC and AVC sequence headers; -1 when the record holds no configuration (nothing sent).
    int SendAudioConfig(CClient* client);
    int SendVideoConfig(CClient* client);

    fan::Block* MakeHeader();
    fan::Block* MakeAudio(const uint8_t* frame, int n);
    fan::Block* MakeVideo(const uint8_t* frame, int n, int keyFrame);
    fan::Block* MakeAudioConfig();
    fan::Block* MakeVideoConfig();

    StreamParams* params;
    uint8_t audioTagByte;

private:
    flv::TagRecord Header() const;
    flv::TagRecord Audio(const uint8_t* frame, int n, uint32_t ms) const;
    flv::TagRecord Video(const uint8_t* frame, int n, int keyFrame, uint32_t ms) const;
    // False when the record holds no configuration.
    bool AudioConfig(flv::TagRecord* record) const;
    bool VideoConfig(flv::TagRecord* record) const;
    // The record's pieces, each in its own send; the result of the last one (1 when it went out whole).
    static int Send(CClient* client, const flv::TagRecord& record);
    static fan::Block* Gather(const flv::TagRecord& record);
};
