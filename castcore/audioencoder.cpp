/*
 * Turns blocks of interleaved 16-bit PCM into compressed frames through FFmpeg's send and receive
 * calls. Open sets up the encoder and one reusable frame; Encode only notes the block and goes on
 * into Receive, which alternates between draining packets and filling that frame. A partly filled
 * frame is kept from one block to the next, so block and codec frame sizes need not match. The
 * block is read through the caller's pointer, not copied up front.
 */
#include "audioencoder.h"

#include <algorithm>
#include <cstring>

namespace {

// The encoders take planar samples; 16-bit planar is copied exactly, float planar is scaled.
AVSampleFormat ChooseSampleFormat(const AVCodec* codec)
{
    if (!codec->sample_fmts)
        return AV_SAMPLE_FMT_NONE;
    // The outer loop runs over the preferences, so their order decides: a codec listing FLTP
    // before S16P still gets S16P.
    const AVSampleFormat preferred[] = {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16};
    for (AVSampleFormat want : preferred)
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == want)
                return want;
    return AV_SAMPLE_FMT_NONE;
}

// Sources hand blocks at any byte address: read samples bytewise, little-endian.
inline int16_t SampleAt(const uint8_t* p)
{
    // The step through uint16_t restores the sign: bytes ff ff give 65535, which becomes -1.
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

int CAudioEncoder::Open(StreamParams* params)
{
    bool aac = params->audioCodec != 0;
    codec = avcodec_find_encoder_by_name(aac ? "aac" : "libmp3lame");
    if (!codec)
        codec = avcodec_find_encoder(aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_MP3);
    if (!codec)
        return 0;
    context = avcodec_alloc_context3(codec);
    if (!context)
        return 0;

    const WAVEFORMATEX* format = params->audioFormat;
    AVSampleFormat sampleFormat = ChooseSampleFormat(codec);
    // FFmpeg keeps the rate in an int, hence the upper bound. A return from here on leaves the
    // context allocated with opened_ still false; Close frees it.
    if (!format || format->nChannels == 0 || format->nSamplesPerSec == 0 ||
        format->nSamplesPerSec > 0x7fffffffu || sampleFormat == AV_SAMPLE_FMT_NONE)
        return 0;
    channels_ = format->nChannels;
    context->bit_rate = params->audioBitRate;
    context->sample_rate = static_cast<int>(format->nSamplesPerSec);
    av_channel_layout_default(&context->ch_layout, channels_);
    context->sample_fmt = sampleFormat;
    context->time_base = AVRational{1, context->sample_rate};
    // Puts the codec's header into extradata, which is read after avcodec_open2, instead of into
    // the stream.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context, codec, nullptr) < 0)
        return 0;
    // Receive sends only full frames of a fixed size, so an encoder that states no size cannot be
    // used.
    int frameSize = context->frame_size;
    if (frameSize <= 0)
        return 0;

    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_)
        return 0;
    // av_frame_get_buffer sizes the planes from format, sample count and channel layout, so these
    // must be set before it.
    frame_->format = sampleFormat;
    frame_->nb_samples = frameSize;
    frame_->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame_, 0) < 0)
        return 0;

    opened_ = true;
    params->audioConfig = context->extradata_size > 0 ? context->extradata : nullptr;
    params->audioConfigSize = params->audioConfig ? context->extradata_size : 0;
    return frameSize;
}

int CAudioEncoder::Encode(uint8_t* output, int capacity, const uint8_t* block, int size, int64_t* firstSample)
{
    if (!IsOpen())
        return 0;
    input_ = block;
    // Counts whole samples per channel: 4610 bytes of stereo give 1152, and the last 2 bytes are
    // ignored. This replaces whatever was left of the previous block.
    inputSamples_ = block && size > 0 ? size / (2 * channels_) : 0;
    return Receive(output, capacity, firstSample);
}

void CAudioEncoder::TakeSamples()
{
    const uint8_t* in = input_;
    // With a 1152-sample frame holding 1000, a block of 1152 gives 152 now and keeps 1000 for the
    // next frame.
    int take = std::min(context->frame_size - filled_, inputSamples_);
    switch (context->sample_fmt) {
    case AV_SAMPLE_FMT_S16P:
        for (int c = 0; c < channels_; ++c) {
            int16_t* to = reinterpret_cast<int16_t*>(frame_->extended_data[c]) + filled_;
            for (int i = 0; i < take; ++i)
                to[i] = SampleAt(in + 2 * (i * channels_ + c));
        }
        break;
    case AV_SAMPLE_FMT_FLTP:
        for (int c = 0; c < channels_; ++c) {
            float* to = reinterpret_cast<float*>(frame_->extended_data[c]) + filled_;
            // Maps -32768 to -1.0 and 32767 to just under 1.0.
            for (int i = 0; i < take; ++i)
                to[i] = SampleAt(in + 2 * (i * channels_ + c)) * (1.0f / 32768.0f);
        }
        break;
    default:  // interleaved 16-bit, as delivered
        std::memcpy(frame_->data[0] + 2 * filled_ * channels_, in, size_t(2) * take * channels_);
        break;
    }
    filled_ += take;
    inputSamples_ -= take;
    input_ = in + size_t(2) * take * channels_;
}

int CAudioEncoder::Receive(uint8_t* output, int capacity, int64_t* firstSample)
{
    if (!IsOpen())
        return 0;
    for (;;) {
        if (!pending_) {
            int result = avcodec_receive_packet(context, packet_);
            if (result == 0)
                pending_ = true;
            else if (result != AVERROR(EAGAIN)) {
                input_ = nullptr;
                inputSamples_ = 0;
                return 0;
            }
        }
        if (pending_) {
            int n = packet_->size;
            // pending_ stays set, so the next call offers the same packet again before asking the
            // encoder for another.
            if (n > capacity)
                return n;
            if (n > 0)
                std::memcpy(output, packet_->data, size_t(n));
            // The time base is one sample, so the packet's pts is already a sample number.
            if (firstSample)
                *firstSample = packet_->pts;
            av_packet_unref(packet_);
            pending_ = false;
            // An empty packet is skipped, since returning 0 would tell the caller that nothing
            // more is ready.
            if (n > 0)
                return n;
            continue;
        }
        // The encoder wants more input: fill the frame from what is left of the block.
        if (inputSamples_ <= 0) {
            input_ = nullptr;
            inputSamples_ = 0;
            return 0;
        }
        // The encoder may still hold a reference to the buffer sent last, so a new frame must not
        // overwrite it. Samples already gathered need no second check. On failure the rest of the
        // block is dropped.
        if (filled_ == 0 && av_frame_make_writable(frame_) < 0) {
            inputSamples_ = 0;
            continue;
        }
        TakeSamples();
        if (filled_ == context->frame_size) {
            frame_->pts = nextPts_;
            // Advances even if the send fails, so later frames keep their true place in time.
            nextPts_ += filled_;
            filled_ = 0;
            // A refused frame is dropped; the packets before it were all taken, so it is not a
            // matter of a full queue.
            avcodec_send_frame(context, frame_);
        }
    }
}

void CAudioEncoder::Close()
{
    // Each object is tested by itself, so this also clears up after an Open that stopped half way.
    if (context)
        avcodec_free_context(&context);
    if (frame_)
        av_frame_free(&frame_);
    if (packet_)
        av_packet_free(&packet_);
    context = nullptr;
    opened_ = false;
    pending_ = false;
    filled_ = 0;
    nextPts_ = 0;
    input_ = nullptr;
    inputSamples_ = 0;
}
