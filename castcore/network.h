// The engine object: what the sources deliver goes through the logo, the encoders and the FLV writer
// to the network sink, on the delivering thread, under one re-entrant lock.
#pragma once

#include "audioencoder.h"
#include "networksink.h"
#include "platform/clock.h"
#include "streamparams.h"
#include "thread.h"
#include "timeline.h"
#include "videoencoder.h"

#include <cstdint>

class CNetwork : public INetworkCallback {
public:
    // Makes the engine's sink; null when none could be made.
    using SinkFactory = CNetworkSink* (*)(StreamParams* params);
    // The clock frames and blocks are timed by, in microseconds.
    using Clock = int64_t (*)();
    // The push sink when StreamParams::pushMode is set, else the pull sink.
    static CNetworkSink* MakeSink(StreamParams* params);

    // Opens both encoders, publishes audioBlockBytes and the codec configurations, creates the FLV
    // writer (StreamParams::flvEngine) and the sink, and starts the sink. The receivers count their
    // time on the monotonic clock, so only a sink without receivers takes another clock.
    explicit CNetwork(StreamParams* params, SinkFactory makeSink = MakeSink, Clock clock = MonotonicUs);
    // Stops and deletes the sink, deletes the writer, closes the encoders. Takes no lock: every
    // source is closed before.
    ~CNetwork() override;
    CNetwork(const CNetwork&) = delete;
    CNetwork& operator=(const CNetwork&) = delete;

    // With StreamParams::masterStream set a frame only tries the lock, and is dropped while another
    // thread holds it; else it waits. A frame the stream's time line leaves out is not encoded (see
    // timeline.h); every receiver gets the same frames.
    void OnVideoFrame(uint8_t* data, int size) override;
    void OnAudioBlock(const uint8_t* data, int size) override;
    void OnFlvTag() override;
    // Reopens the video encoder with the record's size and frame rate; its next frame is a key frame.
    // A rate above kMaxFrameRate is streamed at that, and the status line says so.
    void OnVideoFormat() override;
    // Reopens the audio encoder for the new format and publishes the new audioBlockBytes.
    void OnAudioFormat() override;

    StreamParams* params;
    CNetworkSink* sink = nullptr;
    CMonitor monitor;
    CVideoEncoder videoEncoder;
    CAudioEncoder audioEncoder;
    int audioFrameSize = 0;

private:
    // clockUs: when the frame or block was handed over.
    void EncodeVideo(uint8_t* data, int size, int64_t clockUs);
    void EncodeAudio(const uint8_t* data, int size, int64_t clockUs);
    void PublishBlockBytes();
    void OpenVideo();

    // The stream's time line; guarded by monitor.
    Clock clock_;
    VideoGrid videoGrid_;
    AudioClock audioClock_;
    SampleTimes audioTimes_;
    int32_t reportedRate_ = 0;  // the too high rate the status line last told of
};
