// End to end for the source plug-ins: the real engine (castcore.so) in pull mode and one or two source
// plug-ins on one record, opened and closed in the program's order through the test host; viewers on
// the pull stream over loopback; ffprobe and ffmpeg as the independent readers of what they got.
//
//   sourcehost::SourceHost host;
//   ASSERT_TRUE(host.OpenEngine(settings, &why)) << why;
//   host.SetVideoSourceName(path);
//   ASSERT_TRUE(host.OpenSource("picturesource.so", &why)) << why;
//   auto viewer = host.Connect();
//   viewer->WaitForVideoFrames(10);
//   auto probe = sourcehost::Probe(viewer->Body(), dir.Path() + "/pulled.flv");
//   host.Stop();
#pragma once

#include "flvparse.h"
#include "netpeers.h"
#include "pluginhost.h"
#include "platform/errortext.h"
#include "platform/socket.h"
#include "streamfill.h"
#include "testkit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sourcehost {

// Runs a shell command; its exit status, and what it wrote to stdout and stderr together.
inline int Shell(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::string collected;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        collected.append(buffer, n);
    int status = pclose(pipe);
    if (output)
        *output = collected;
    return status;
}

// Each frame's stream time and the value of a per-frame measure (tag) that ffprobe reads through a
// filter graph; empty when ffprobe fails.
inline std::vector<std::pair<double, double>> FrameMeasures(const std::string& graph, const std::string& tag)
{
    std::string out;
    std::vector<std::pair<double, double>> measures;
    if (Shell("ffprobe -v error -f lavfi -i \"" + graph + "\" -show_entries frame=pts_time:frame_tags=" + tag +
                  " -of csv=p=0",
              &out) != 0)
        return measures;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto comma = line.find(',');
        if (comma != std::string::npos)
            measures.emplace_back(std::strtod(line.c_str(), nullptr), std::strtod(line.c_str() + comma + 1, nullptr));
    }
    return measures;
}

// A scratch folder of its own, removed with everything in it.
struct TempDir : testkit::ScratchDir {
    TempDir() : ScratchDir("castdeck-sources") {}
};

// What the program's pages would have put into the record before the engine opens.
// The source tests' encoding: quality-driven video and no sound unless a test asks for it.
struct EngineSettings : EncodingSettings {
    EngineSettings()
    {
        videoQuality = 10;
        haveAudio = 0;
    }
    int channels = 2;
    int samplesPerSec = 44100;
};

// One viewer of the pull stream: asks for it and collects what comes.
class Viewer {
public:
    explicit Viewer(std::unique_ptr<netpeers::Reader> reader) : reader_(std::move(reader))
    {
        reader_->Send("GET /stream.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    // The FLV bytes after the HTTP head, so far.
    std::vector<uint8_t> Body() { return flvparse::SplitHttp(reader_->Bytes()).body; }
    flvparse::Stream Parsed() { return flvparse::Parse(Body()); }
    bool Ended() const { return reader_->Ended(); }

    // Waits until at least n tags for which keep(tag) holds have come.
    template <class Keep>
    bool WaitForTags(size_t n, Keep keep, int timeoutMs = 60000)
    {
        return testkit::Eventually(
            [&] {
                size_t count = 0;
                for (const auto& tag : Parsed().tags)
                    count += keep(tag) ? 1 : 0;
                return count >= n;
            },
            timeoutMs);
    }
    bool WaitForVideoFrames(size_t n, int timeoutMs = 60000)
    {
        return WaitForTags(n, [](const flvparse::Tag& t) { return t.IsVideo() && t.IsMediaFrame(); }, timeoutMs);
    }

private:
    std::unique_ptr<netpeers::Reader> reader_;
};

// The record, the engine and the sources of one stream.
class SourceHost {
public:
    SourceHost() = default;
    ~SourceHost() { Stop(); }
    SourceHost(const SourceHost&) = delete;
    SourceHost& operator=(const SourceHost&) = delete;

    TestStream stream;
    StreamParams& params() { return stream.params; }

    // Loads castcore.so and opens it in pull mode on a free port of 127.0.0.1 (another one when that
    // was taken in between). False, with the reason, when it does not serve.
    bool OpenEngine(const EngineSettings& s, std::string* why)
    {
        engine_ = std::make_unique<LoadedPlugin>("castcore.so");
        if (!engine_->Loaded()) {
            *why = "cannot load castcore.so: " + engine_->Error();
            return false;
        }
        StreamParams& p = stream.params;
        stream.SetAudioFormat(s.channels, s.samplesPerSec);
        p.pushMode = 0;
        FillEncoding(p, s);
        for (int attempt = 0; attempt < 5; ++attempt) {
            p.port = testkit::FreePort();
            engine_->Open(&p);
            if (LoadShared(p.status) == 1 && p.engine)
                return true;
            engine_->Close(&p);
        }
        *why = "the engine does not serve pull viewers: " + stream.status.Last();
        return false;
    }

    // The source names are written after the engine's open and before the sources', as the program does.
    void SetVideoSourceName(const std::string& utf8) { CopyText(stream.params.videoSourceName, Utf8ToUtf16(utf8).c_str()); }
    void SetAudioSourceName(const std::string& utf8) { CopyText(stream.params.audioSourceName, Utf8ToUtf16(utf8).c_str()); }

    // Loads a source plug-in by file name and calls its _Open on the record.
    LoadedPlugin* OpenSource(const std::string& fileName, std::string* why)
    {
        auto plugin = std::make_unique<LoadedPlugin>(fileName);
        if (!plugin->Loaded()) {
            *why = "cannot load " + fileName + ": " + plugin->Error();
            return nullptr;
        }
        plugin->Open(&stream.params);
        sources_.push_back(std::move(plugin));
        return sources_.back().get();
    }

    uint16_t Port() const { return static_cast<uint16_t>(stream.params.port); }

    // A new pull viewer; null when it cannot connect.
    std::unique_ptr<Viewer> Connect()
    {
        auto reader = netpeers::Reader::Connect(Port());
        return reader ? std::make_unique<Viewer>(std::move(reader)) : nullptr;
    }

    // The program's stop: 888, the sources' _Close, then the engine's; the reporter goes and the
    // record is zeroed. The plug-ins are unloaded after that.
    void Stop()
    {
        if (stopped_)
            return;
        stopped_ = true;
        std::vector<LoadedPlugin*> order;
        for (auto it = sources_.rbegin(); it != sources_.rend(); ++it)
            order.push_back(it->get());
        if (engine_ && engine_->Loaded())
            order.push_back(engine_.get());
        stream.Stop(order);
        sources_.clear();
        engine_.reset();
    }

private:
    std::unique_ptr<LoadedPlugin> engine_;
    std::vector<std::unique_ptr<LoadedPlugin>> sources_;
    bool stopped_ = false;
};

// What ffprobe makes of a stream written to path.
struct ProbeResult {
    int status = -1;                 // ffprobe's exit status for the stream listing
    std::string streams;             // ffprobe's lines on the first video stream
    std::string videoCodec;
    int width = 0;
    int height = 0;
    size_t videoFrames = 0;          // frames decoded
    size_t audioFrames = 0;
    std::vector<std::string> complaints;  // every line a decoder or the demuxer wrote
};

inline ProbeResult Probe(const std::vector<uint8_t>& bytes, const std::string& path)
{
    ProbeResult result;
    if (!flvparse::WriteFile(path, bytes))
        return result;
    std::string out;
    result.status = Shell("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                          "-of default=noprint_wrappers=1 " + path, &out);
    result.streams = out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("codec_name=", 0) == 0)
            result.videoCodec = line.substr(11);
        else if (line.rfind("width=", 0) == 0)
            result.width = std::atoi(line.c_str() + 6);
        else if (line.rfind("height=", 0) == 0)
            result.height = std::atoi(line.c_str() + 7);
        else if (!line.empty())
            result.complaints.push_back(line);
    }
    // Decoding every frame: one line per frame; anything else is a complaint.
    Shell("ffprobe -v error -show_entries frame=media_type -of csv=p=0 " + path, &out);
    std::istringstream frames(out);
    for (std::string line; std::getline(frames, line);) {
        if (line.rfind("video", 0) == 0)
            ++result.videoFrames;
        else if (line.rfind("audio", 0) == 0)
            ++result.audioFrames;
        else if (!line.empty())
            result.complaints.push_back(line);
    }
    return result;
}

// Decodes the stream at path with ffmpeg to raw BGR24 pictures, top row first; every picture is
// width x height x 3 bytes. Empty when ffmpeg fails.
inline std::vector<uint8_t> DecodeBgr(const std::string& path, const std::string& rawPath)
{
    if (Shell("ffmpeg -nostdin -v error -y -i " + path + " -f rawvideo -pix_fmt bgr24 " + rawPath) != 0)
        return {};
    return flvparse::ReadFile(rawPath);
}

}  // namespace sourcehost
