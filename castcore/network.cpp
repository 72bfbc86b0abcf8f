#include "network.h"

#include "errorhandler.h"
#include "flvengine.h"
#include "logo.h"
#include "pullsink.h"
#include "pushsink.h"

#include <cstdlib>
#include <new>

namespace {

// Hands every ready frame to send, starting with the n bytes already in output, and frees output.
// A frame larger than the buffer (only tiny pictures encode to more than their raw size: the
// codec's first frame carries its own headers) grows it and is fetched again.
template <typename ReceiveFn, typename SendFn>
void SendEncodedFrames(uint8_t* output, int capacity, int n, ReceiveFn receive, SendFn send)
{
    while (n > 0) {
        if (n > capacity) {
            auto bigger = static_cast<uint8_t*>(std::realloc(output, size_t(n)));
            if (!bigger)
                break;
            output = bigger;
            capacity = n;
        } else {
            send(output, n);
        }
        n = receive(output, capacity);
    }
    std::free(output);
}

}  // namespace

CNetworkSink* CNetwork::MakeSink(StreamParams* params)
{
    if (params->pushMode)
        return new (std::nothrow) CPushSink(params);
    return new (std::nothrow) CPullSink(params);
}

CNetwork::CNetwork(StreamParams* record, SinkFactory makeSink, Clock clock) : params(record), clock_(clock)
{
    OpenVideo();
    audioFrameSize = audioEncoder.Open(params);
    PublishBlockBytes();

    // Nothing may leave the plug-in's entry: a failure here leaves the engine without a writer or
    // a sink, which accepts and drops what it is given.
    CFlvEngine* writer = nullptr;
    try {
        writer = new (std::nothrow) CFlvEngine();
    } catch (...) {
    }
    params->flvEngine = writer;
    if (!writer)
        return;
    writer->Init(params);
    try {
        sink = makeSink(params);
    } catch (...) {
        sink = nullptr;
    }
    if (sink)
        sink->Start();
}

CNetwork::~CNetwork()
{
    if (sink) {
        sink->Stop();
        delete sink;
        sink = nullptr;
    }
    if (params->flvEngine) {
        delete params->flvEngine;
        params->flvEngine = nullptr;
    }
    videoEncoder.Close();
    audioEncoder.Close();
    // Both pointed into what is gone now.
    params->audioConfig = nullptr;
    params->audioConfigSize = 0;
    params->videoConfig = nullptr;
    params->videoConfigSize = 0;
}

void CNetwork::PublishBlockBytes()
{
    int blockAlign = params->audioFormat ? params->audioFormat->nBlockAlign : 0;
    StoreShared(params->audioBlockBytes, audioFrameSize * blockAlign);
}

void CNetwork::OpenVideo()
{
    videoEncoder.Open(params);
    if (!videoEncoder.IsOpen())
        return;
    videoGrid_.SetRate(videoEncoder.FrameRate());
    static const char16_t kTooFast[] = u"The video's frame rate is above 1000 a second: it is streamed at 1000.";
    int32_t told = params->frameRate;
    if (told > kMaxFrameRate && told != reportedRate_) {
        reportedRate_ = told;
        ForwardSinkReport(params, CErrorHandler::kText, reinterpret_cast<intptr_t>(kTooFast));
    }
}

void CNetwork::OnVideoFrame(uint8_t* data, int size)
{
    // Handed over now, whatever the lock costs.
    const int64_t clockUs = clock_();
    if (!monitor.Lock(params->masterStream != 0 ? 1 : 0))
        return;
    if (sink && data && videoEncoder.IsOpen())
        EncodeVideo(data, size, clockUs);
    monitor.Unlock();
}

void CNetwork::EncodeVideo(uint8_t* data, int size, int64_t clockUs)
{
    // A frame shorter than the size it is sent for is not read at all.
    size_t encoded = size_t(videoEncoder.FrameWidth()) * size_t(videoEncoder.FrameHeight()) * 3;
    if (size <= 0 || size_t(size) < encoded)
        return;
    int64_t slot = 0;
    if (!videoGrid_.Place(clockUs, &slot))
        return;
    int w = params->width, h = params->height;
    if (params->logo && w > 0 && h > 0 && size_t(w) * size_t(h) * 3 <= size_t(size))
        params->logo->Draw(data, w, h);

    // The encoded frame goes out from a buffer of the engine's own: sending it can start a new
    // receiver's stream, which reopens the encoder.
    int capacity = size;
    auto output = static_cast<uint8_t*>(std::malloc(size_t(capacity)));
    if (!output)
        return;
    int keyFrame = 0;
    int64_t framePts = slot;
    int n = videoEncoder.Encode(data, slot, output, capacity, &keyFrame, &framePts);
    SendEncodedFrames(
        output, capacity, n,
        [&](uint8_t* out, int cap) { return videoEncoder.Receive(out, cap, &keyFrame, &framePts); },
        [&](const uint8_t* frame, int bytes) { sink->SendVideo(frame, bytes, keyFrame, videoGrid_.SlotUs(framePts)); });
}

void CNetwork::OnAudioBlock(const uint8_t* data, int size)
{
    const int64_t clockUs = clock_();
    monitor.Lock(0);
    if (sink && data && size > 0 && audioEncoder.IsOpen())
        EncodeAudio(data, size, clockUs);
    monitor.Unlock();
}

void CNetwork::EncodeAudio(const uint8_t* data, int size, int64_t clockUs)
{
    int capacity = size;
    auto output = static_cast<uint8_t*>(std::malloc(size_t(capacity)));
    if (!output)
        return;
    uint32_t rate = uint32_t(audioEncoder.SampleRate());
    const uint32_t samples = audioEncoder.SamplesIn(size);
    // Every source hands a block over once its last sample is made (a capture device) or due (a
    // player's sink waits for a buffer's end): its first one was made a block's length before.
    const int64_t madeUs = rate > 0 ? clockUs - int64_t(samples) * 1000000 / rate : clockUs;
    audioTimes_.Add(audioEncoder.SamplesTaken(), audioClock_.Place(samples, rate, madeUs));
    // An encoder that holds frames back lets them out later, maybe several at once: every one goes
    // to the sink, in order, with the time of its first sample.
    int64_t firstSample = 0;
    int n = audioEncoder.Encode(output, capacity, data, size, &firstSample);
    SendEncodedFrames(
        output, capacity, n, [&](uint8_t* out, int cap) { return audioEncoder.Receive(out, cap, &firstSample); },
        [&](const uint8_t* frame, int bytes) { sink->SendAudio(frame, bytes, audioTimes_.At(firstSample, rate)); });
}

void CNetwork::OnFlvTag()
{
    monitor.Lock(0);
    if (sink)
        sink->SendTag();
    monitor.Unlock();
}

void CNetwork::OnVideoFormat()
{
    monitor.Lock(0);
    videoEncoder.Close();
    OpenVideo();
    monitor.Unlock();
}

void CNetwork::OnAudioFormat()
{
    monitor.Lock(0);
    audioEncoder.Close();
    params->audioConfig = nullptr;
    params->audioConfigSize = 0;
    // The samples are counted afresh.
    audioTimes_.Clear();
    audioFrameSize = audioEncoder.Open(params);
    PublishBlockBytes();
    // The audio tags tell the sound as it is encoded now.
    if (params->flvEngine)
        params->flvEngine->Init(params);
    monitor.Unlock();
}
