// The audio encoder: 16-bit interleaved PCM blocks to MP3 (libmp3lame) or AAC (FFmpeg's own) frames.
#pragma once

#include "avlibs.h"
#include "streamparams.h"

#include <cstdint>

class CAudioEncoder : public CAvUtil, public CAvCodec {
public:
    CAudioEncoder() = default;
    // Frees the libraries only; the owner closes the codec first.
    ~CAudioEncoder() override = default;

    // The codec's frame size in samples per channel, 0 when it could not be opened. On success
    // StreamParams::audioConfig/audioConfigSize hold the codec's global header (AAC: the
    // AudioSpecificConfig), valid until Close.
    int Open(StreamParams* params);
    // Takes one block of PCM (size bytes, normally one codec frame) and returns the first encoded
    // frame that is ready: its byte count in output, 0 when none is ready. A result greater than
    // capacity means the frame does not fit: nothing was copied, and Receive with a buffer of that
    // many bytes returns it.
    int Encode(uint8_t* output, int capacity, const uint8_t* block, int size, int64_t* firstSample = nullptr);
    // The next ready frame, as Encode returns it, and the number of its first sample (per channel,
    // counted from the first sample taken since Open; the encoder's own delay makes the first ones
    // negative); 0 once the block is used up. Call until 0 after every Encode: an encoder that holds
    // frames back (AAC's priming) lets several out at once, and every one of them belongs to the
    // stream. The block must stay valid until then.
    int Receive(uint8_t* output, int capacity, int64_t* firstSample = nullptr);
    void Close();
    bool IsOpen() const { return context && opened_; }
    // Samples (per channel) taken since Open: the number the next block's first sample gets.
    int64_t SamplesTaken() const { return nextPts_ + filled_; }
    int SampleRate() const { return context ? context->sample_rate : 0; }
    // The samples (per channel) a block of size bytes holds.
    uint32_t SamplesIn(int size) const { return channels_ > 0 && size > 0 ? uint32_t(size / (2 * channels_)) : 0; }

    const AVCodec* codec = nullptr;
    AVCodecContext* context = nullptr;

private:
    // Copies up to the rest of one codec frame from the block into the planar frame.
    void TakeSamples();

    AVFrame* frame_ = nullptr;     // one codec frame of planar samples, allocated once per open
    AVPacket* packet_ = nullptr;
    bool opened_ = false;
    bool pending_ = false;         // packet_ holds a frame not yet handed out
    int channels_ = 0;
    int filled_ = 0;               // samples per channel already in frame_
    int64_t nextPts_ = 0;
    const uint8_t* input_ = nullptr;  // what is left of the block being encoded
    int inputSamples_ = 0;         // samples per channel of the block not yet taken
};
