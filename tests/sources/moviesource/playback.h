// What the media and audio file source tests share: media files made by ffmpeg at test time, an
// engine stand-in that records what a playing file hands it and when, and the record a file source
// opens with.
#pragma once

#include "platform/clock.h"
#include "sourcehost.h"
#include "streamparams.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace playback {

// Makes a media file with ffmpeg from its input and output arguments; empty on failure.
inline std::string MakeMedia(const sourcehost::TempDir& dir, const std::string& name, const std::string& args)
{
    std::string path = dir.File(name);
    std::string out;
    if (sourcehost::Shell("ffmpeg -nostdin -v error -y " + args + " " + path, &out) != 0)
        return {};
    return path;
}

// Lavfi inputs of a picture and a tone of the given length.
inline std::string Picture(const std::string& size, const std::string& rate, double seconds)
{
    return "-f lavfi -i testsrc=size=" + size + ":rate=" + rate + ":duration=" + std::to_string(seconds);
}
inline std::string Tone(int rate, double seconds)
{
    return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
           ":duration=" + std::to_string(seconds);
}
inline const char* kH264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";

// The engine stand-in. Every entry is numbered in arrival order, so a test can tell whether the
// formats were announced before the first sample.
class Recorder : public INetworkCallback {
public:
    void OnVideoFrame(uint8_t* data, int size) override
    {
        Enter();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (videoFrames == 0) {
                firstVideoSeq = ++seq_;
                firstFrame.assign(data, data + size);
            }
            if (keepLastFrame)
                lastFrame.assign(data, data + size);
            ++videoFrames;
            videoSizes.insert(size);
        }
        Leave();
    }
    void OnAudioBlock(const uint8_t*, int size) override
    {
        Enter();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (audioBlocks == 0)
                firstAudioSeq = ++seq_;
            ++audioBlocks;
            audioSizes.insert(size);
        }
        Leave();
    }
    void OnFlvTag() override {}
    void OnVideoFormat() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++videoFormats;
        videoFormatSeq = ++seq_;
    }
    void OnAudioFormat() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++audioFormats;
        audioFormatSeq = ++seq_;
    }

    // Counts read under the lock.
    template <class F>
    auto Read(F f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*this);
    }
    int64_t VideoFrames() { return Read([](Recorder& r) { return r.videoFrames; }); }
    int64_t AudioBlocks() { return Read([](Recorder& r) { return r.audioBlocks; }); }
    int64_t Deliveries() { return Read([](Recorder& r) { return r.videoFrames + r.audioBlocks; }); }

    // Waits until nothing has arrived for quietMs; false when deliveries go on past timeoutMs.
    bool WaitQuiet(int quietMs, int timeoutMs)
    {
        int64_t end = MonotonicMs() + timeoutMs;
        int64_t last = Deliveries(), since = MonotonicMs();
        while (MonotonicMs() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int64_t now = Deliveries();
            if (now != last) {
                last = now;
                since = MonotonicMs();
            } else if (MonotonicMs() - since >= quietMs) {
                return true;
            }
        }
        return false;
    }

    // From MarkClosed on, every entry that starts counts as late.
    void MarkClosed() { closed_.store(true); }
    int LateCalls() const { return late_.load(); }
    int InCall() const { return inCall_.load(); }
    // Holds every sample for this long, as a busy engine would.
    std::atomic<int> delayMs{0};

    int64_t videoFrames = 0, audioBlocks = 0;
    int videoFormats = 0, audioFormats = 0;
    int64_t videoFormatSeq = 0, audioFormatSeq = 0, firstVideoSeq = 0, firstAudioSeq = 0;
    std::set<int> videoSizes, audioSizes;
    std::vector<uint8_t> firstFrame;
    // Set before opening to keep a copy of the latest picture too.
    bool keepLastFrame = false;
    std::vector<uint8_t> lastFrame;

private:
    void Enter()
    {
        inCall_.fetch_add(1);
        if (closed_.load())
            late_.fetch_add(1);
        if (int ms = delayMs.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void Leave() { inCall_.fetch_sub(1); }

    std::mutex mutex_;
    int64_t seq_ = 0;
    std::atomic<bool> closed_{false};
    std::atomic<int> late_{0}, inCall_{0};
};

// A record as the program fills it before a file source opens (a stream of 160x120 at 10 pictures a
// second, 44100 Hz stereo, the preview panel's place at 7, 9, 200 x 150), the stand-in as its engine,
// and the file named in the record field the source reads.
template <class Transmitter>
struct FileStream {
    FileStream(const std::string& path, char16_t (StreamParams::*name)[kTextChars], int blockBytes)
    {
        stream.SetAudioFormat(2, 44100);
        StreamParams& p = stream.params;
        p.engine = &recorder;
        p.audioBlockBytes = blockBytes;
        p.width = 160;
        p.height = 120;
        p.frameRate = 10;
        p.haveVideo = 1;
        p.haveAudio = 1;
        p.previewRect = StreamRect{7, 9, 200, 150};
        CopyText(p.*name, Utf8ToUtf16(path).c_str());
    }
    ~FileStream() { Close(); }

    void Open() { transmitter = std::make_unique<Transmitter>(&stream.params); }
    // From here on every callback counts as late.
    void Close()
    {
        transmitter.reset();
        recorder.MarkClosed();
    }

    Recorder recorder;
    TestStream stream;
    std::unique_ptr<Transmitter> transmitter;
};

}  // namespace playback
