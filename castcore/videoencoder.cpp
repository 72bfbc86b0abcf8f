#include "videoencoder.h"

#include "avcformat.h"
#include "timeline.h"
#include "yuv420.h"

#include <algorithm>
#include <cstring>

int CVideoEncoder::Open(StreamParams* params)
{
    avc_ = params->videoCodec != 0;
    codec = avcodec_find_encoder_by_name(avc_ ? "libx264" : "flv");
    if (!codec)
        codec = avcodec_find_encoder(avc_ ? AV_CODEC_ID_H264 : AV_CODEC_ID_FLV1);
    if (!codec)
        return 0;
    context = avcodec_alloc_context3(codec);
    if (!context)
        return 0;
    int w = params->width, h = params->height;
    // FLV's picture sizes are 16-bit; nothing larger can be streamed (or padded without overflow).
    if (w <= 0 || h <= 0 || w > 0xffff || h > 0xffff || params->frameRate <= 0)
        return 0;

    // H.264 in 4:2:0 codes only even sizes: an odd size is padded by one column or row that repeats
    // the last one, rather than not streaming at all.
    int codedWidth = avc_ ? w + (w & 1) : w;
    int codedHeight = avc_ ? h + (h & 1) : h;
    int32_t rate = StreamedFrameRate(params->frameRate);
    context->bit_rate = params->videoBitRate;
    context->time_base = AVRational{1, rate};
    context->framerate = AVRational{rate, 1};
    context->width = codedWidth;
    context->height = codedHeight;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->gop_size = params->keyFrameInterval;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Live: every frame in gives its encoded frame at once, in order (so FLV's CompositionTime 0 is
    // right, and a frame's time is its own), and the encoding runs on the delivering thread alone.
    context->max_b_frames = 0;
    context->thread_count = 1;
    if (avc_) {
        av_opt_set(context->priv_data, "preset", x264Preset, 0);
        av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    }
    if (avcodec_open2(context, codec, nullptr) < 0)
        return 0;

    picture = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!picture || !packet_)
        return 0;
    // One buffer for the three planes: Y lines of the width, chroma lines of half of it (rounded
    // up, so that an odd size has a sample for every started 2 x 2 block).
    int chromaWidth = (codedWidth + 1) / 2, chromaHeight = (codedHeight + 1) / 2;
    size_t lumaBytes = size_t(codedWidth) * codedHeight;
    size_t chromaBytes = size_t(chromaWidth) * chromaHeight;
    AVBufferRef* buffer = av_buffer_alloc(lumaBytes + 2 * chromaBytes);
    if (!buffer)
        return 0;
    picture->buf[0] = buffer;
    picture->data[0] = buffer->data;
    picture->data[1] = buffer->data + lumaBytes;
    picture->data[2] = buffer->data + lumaBytes + chromaBytes;
    picture->linesize[0] = codedWidth;
    picture->linesize[1] = chromaWidth;
    picture->linesize[2] = chromaWidth;
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = codedWidth;
    picture->height = codedHeight;
    picture->quality = params->videoQuality;

    frameWidth_ = w;
    frameHeight_ = h;
    frameRate_ = rate;
    ready_ = true;
    if (avc_)
        BuildAvcConfig(params);
    return 1;
}

void CVideoEncoder::ToYuv420(const uint8_t* frame, bool flip)
{
    Yuv420Planes planes{picture->data[0], picture->linesize[0], picture->data[1], picture->data[2],
                        picture->linesize[1], picture->width, picture->height};
    BgrToYuv420(frame, frameWidth_, frameHeight_, flip, planes);
}

int CVideoEncoder::Encode(const uint8_t* frame, int64_t pts, uint8_t* output, int capacity, int* keyFrame,
                          int64_t* framePts)
{
    if (!ready_ || !frame)
        return 0;
    // The codec may still hold the last picture; then it gets a fresh buffer rather than have its
    // picture changed under it.
    if (av_frame_make_writable(picture) < 0)
        return 0;
    ToYuv420(frame, true);
    picture->pts = pts;
    avcodec_send_frame(context, picture);
    return Receive(output, capacity, keyFrame, framePts);
}

int CVideoEncoder::Receive(uint8_t* output, int capacity, int* keyFrame, int64_t* framePts)
{
    if (!ready_)
        return 0;
    if (!pending_) {
        if (avcodec_receive_packet(context, packet_) < 0)
            return 0;
        pending_ = true;
    }
    int n = avc_ ? LengthPrefixedSize(packet_->data, packet_->size) : packet_->size;
    if (n > capacity)
        return n;
    if (avc_)
        ToLengthPrefixed(packet_->data, packet_->size, output);
    else if (n > 0)
        std::memcpy(output, packet_->data, size_t(n));
    if (keyFrame)
        *keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    if (framePts)
        *framePts = packet_->pts;
    av_packet_unref(packet_);
    pending_ = false;
    return n;
}

void CVideoEncoder::Close()
{
    if (context)
        avcodec_free_context(&context);
    if (picture)
        av_frame_free(&picture);  // and its buffer
    if (packet_)
        av_packet_free(&packet_);
    context = nullptr;
    picture = nullptr;
    pending_ = false;
    ready_ = false;
}

int CVideoEncoder::FindStartCode(int offset)
{
    if (!context)
        return -1;
    return ::FindStartCode(context->extradata, context->extradata_size, offset);
}

int CVideoEncoder::BuildAvcConfig(StreamParams* params)
{
    if (!context || !context->extradata || context->extradata_size <= 0)
        return -1;
    const uint8_t* header = context->extradata;
    int size = context->extradata_size;
    // The units are told apart by their type, not by their place: libx264 writes the sequence and
    // picture parameter sets first, with nothing before them.
    unitStart = 0;
    spsStart = ppsStart = -1;
    for (int at = FindStartCode(0); at >= 0;) {
        int unit = at + (header[at + 2] == 1 ? 3 : 4);
        int type = unit < size ? header[unit] & 0x1f : 0;
        if (type == 7 && spsStart < 0)
            spsStart = at;
        else if (type == 8 && ppsStart < 0)
            ppsStart = at;
        at = FindStartCode(unit);
    }
    int n = BuildAvcConfigRecord(header, size, configRecord, kConfigCapacity);
    if (n < 0)
        return -1;
    params->videoConfig = configRecord;
    params->videoConfigSize = n;
    return 0;
}
