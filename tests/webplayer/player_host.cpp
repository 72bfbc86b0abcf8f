// The browser test's host. It opens the player web server on a free port of 127.0.0.1, prints the
// player page's address, and stops as the program does once its standard input ends (the driving
// script closes it, or dies).
//
//   player_host --stream URL [--width W --height H]
//       the page plays URL (a stream served by someone else)
//   player_host --engine [--width W --height H --video-codec 0|1 --audio-codec 0|1]
//       first opens the streaming engine in pull mode and feeds it, as a source would, with a
//       moving picture and a tone at real-time pace; the page plays the engine's stream
#include "pluginhost.h"
#include "platform/clock.h"
#include "testkit.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void WaitForEndOfInput()
{
    char block[256];
    while (read(STDIN_FILENO, block, sizeof block) > 0) {
    }
}

// Opens a plug-in that listens on a port of its own, trying other free ports while the one it was
// given was taken in between; true when its status says it listens.
bool OpenListening(LoadedPlugin& plugin, StreamParams& params, int32_t& portField)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        portField = testkit::FreePort();
        plugin.Open(&params);
        if (LoadShared(params.status) == 1)
            return true;
        plugin.Close(&params);
    }
    return false;
}

// Delivers frames and PCM blocks to the engine in time order at real-time pace, as the sources do
// from their own threads.
class Feeder {
public:
    explicit Feeder(StreamParams& params) : params_(params) {}
    ~Feeder() { Stop(); }

    void Start() { thread_ = std::thread([this] { Run(); }); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void Run()
    {
        const int width = params_.width, height = params_.height, rate = params_.frameRate;
        const WAVEFORMATEX& format = *params_.audioFormat;
        std::vector<uint8_t> frame(size_t(width) * size_t(height) * 3);
        int64_t start = MonotonicUs();
        int64_t frames = 0, samples = 0;
        double phase = 0;
        while (!stop_) {
            int64_t now = MonotonicUs() - start;
            int blockBytes = LoadShared(params_.audioBlockBytes);
            int blockSamples = blockBytes / format.nBlockAlign;
            bool sent = false;
            if (frames * 1000000 / rate <= now) {
                Draw(frame, width, height, frames);
                if (INetworkCallback* engine = params_.engine)
                    engine->OnVideoFrame(frame.data(), int(frame.size()));
                ++frames;
                sent = true;
            }
            if (blockSamples > 0 && samples * 1000000 / int64_t(format.nSamplesPerSec) <= now) {
                std::vector<int16_t> block(size_t(blockSamples) * format.nChannels);
                for (int i = 0; i < blockSamples; ++i) {
                    auto value = int16_t(8000 * std::sin(phase));
                    phase += 2 * M_PI * 440 / format.nSamplesPerSec;
                    for (int c = 0; c < format.nChannels; ++c)
                        block[size_t(i) * format.nChannels + c] = value;
                }
                if (INetworkCallback* engine = params_.engine)
                    engine->OnAudioBlock(reinterpret_cast<const uint8_t*>(block.data()), blockBytes);
                samples += blockSamples;
                sent = true;
            }
            if (!sent)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Bottom-up BGR24: a dark gradient with a bright bar that moves across, one step a frame.
    static void Draw(std::vector<uint8_t>& frame, int width, int height, int64_t n)
    {
        int bar = int(n * 4 % width);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = frame.data() + size_t(y) * size_t(width) * 3;
            for (int x = 0; x < width; ++x) {
                bool lit = x >= bar && x < bar + 16;
                row[x * 3 + 0] = lit ? 240 : uint8_t(60 + y * 120 / height);
                row[x * 3 + 1] = lit ? 240 : uint8_t(x * 160 / width);
                row[x * 3 + 2] = lit ? 240 : 40;
            }
        }
    }

    StreamParams& params_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string streamUrl;
    bool withEngine = false;
    int width = 320, height = 240, videoCodec = 1, audioCodec = 1;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (name == "--engine") {
            withEngine = true;
            continue;
        }
        if (name == "--stream")
            streamUrl = value;
        else if (name == "--width")
            width = std::atoi(value);
        else if (name == "--height")
            height = std::atoi(value);
        else if (name == "--video-codec")
            videoCodec = std::atoi(value);
        else if (name == "--audio-codec")
            audioCodec = std::atoi(value);
        ++i;
    }

    LoadedPlugin webplayer("webplayer.so");
    if (!webplayer.Loaded()) {
        std::fprintf(stderr, "cannot load webplayer.so: %s\n", webplayer.Error().c_str());
        return 2;
    }
    TestStream stream;
    StreamParams& p = stream.params;
    p.width = width;
    p.height = height;

    std::unique_ptr<LoadedPlugin> engine;
    Feeder feeder(p);
    if (withEngine) {
        engine = std::make_unique<LoadedPlugin>("castcore.so");
        if (!engine->Loaded()) {
            std::fprintf(stderr, "cannot load castcore.so: %s\n", engine->Error().c_str());
            return 2;
        }
        stream.SetAudioFormat(2, 44100);
        p.pushMode = 0;
        CopyText(p.host, "127.0.0.1");
        p.frameRate = 25;
        p.keyFrameInterval = 25;
        p.videoQuality = 10;
        p.videoBitRate = 400000;
        p.audioBitRate = 64000;
        p.haveVideo = 1;
        p.haveAudio = 1;
        p.videoCodec = videoCodec;
        p.audioCodec = audioCodec;
        if (!OpenListening(*engine, p, p.port) || !p.engine) {
            std::fprintf(stderr, "the engine does not serve pull viewers: %s\n", stream.status.Last().c_str());
            return 3;
        }
        streamUrl = "http://" + std::string(p.host) + ":" + std::to_string(p.port) + "/stream.flv";
        feeder.Start();
    }

    CopyText(p.streamUrl, streamUrl.c_str());
    CopyText(p.playerHost, "127.0.0.1");
    if (!OpenListening(webplayer, p, p.playerPort)) {
        std::fprintf(stderr, "the player web server does not listen: %s\n", stream.status.Last().c_str());
        return 3;
    }
    std::printf("STREAM %s\nPLAYER http://127.0.0.1:%u/\n", streamUrl.c_str(), unsigned(p.playerPort));
    std::fflush(stdout);

    WaitForEndOfInput();
    // The sources stop first, then the engine, then the player web server.
    feeder.Stop();
    if (engine) {
        std::printf("VIEWERS %d\n", LoadShared(p.clientCount));
        std::fflush(stdout);
        stream.Stop({engine.get(), &webplayer});
    } else {
        stream.Stop({&webplayer});
    }
    return 0;
}
