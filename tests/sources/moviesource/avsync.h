// Picture and sound in step, as a player meets them: a media file that flashes white and beeps
// together every 2 s, made by ffmpeg at a given frame rate, played by moviesource.so through the real
// engine (castcore.so, loaded as the program loads it) to a pull viewer, or pushed to the relay
// program and read by a viewer of the relay. What the viewer got is then read by ffmpeg: what it says
// with -v error, whether every video and audio stamp rises, and by how much each flash comes before
// or after its beep (picture minus sound).
//
// Shared by the short end-to-end test and the minute-long measurement in the benchmarks.
#pragma once

#include "flvparse.h"
#include "netpeers.h"
#include "pluginhost.h"
#include "platform/errortext.h"
#include "relayprocess.h"
#include "sourcehost.h"
#include "streamfill.h"
#include "testkit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace avsync {

// A flash (a white picture) and a beep (1 kHz) for 100 ms at every even second, black and silence
// between; H.264 + AAC in an mp4. The beep starts with the first white frame, so that picture and
// sound of the file are in step to the sample at any rate. rate as ffmpeg takes it ("30000/1001"), the
// sound at soundRate. Empty when ffmpeg fails.
inline std::string MakeFlashAndBeep(const std::string& dir, const std::string& rate, int seconds,
                                    int soundRate = 44100)
{
    std::string name = rate + "_" + std::to_string(soundRate);
    std::replace(name.begin(), name.end(), '/', '_');
    std::string path = dir + "/flash" + name + ".mp4", out;
    std::string d = std::to_string(seconds);
    std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=320x240:r=" + rate + ":d=" + d +
        ",drawbox=color=white:t=fill:enable='lt(mod(t,2),0.1)'\" -f lavfi -i "
        "\"aevalsrc='if(lt(mod(floor(t*(" + rate + "))/(" + rate + "),2),0.1),0.5*sin(2*PI*1000*t),0)':s=" +
        std::to_string(soundRate) + ":d=" + d +
        "\" -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac -b:a 96k " + path;
    return sourcehost::Shell(command, &out) == 0 ? path : std::string();
}

struct Measured {
    std::string error;          // why nothing could be measured; empty when it could
    std::string ffmpegSaid;     // every line of `ffmpeg -v error` reading the stream
    size_t videoTags = 0, audioTags = 0;
    size_t videoNotRising = 0, audioNotRising = 0;  // frames whose stamp is not after the one before
    std::vector<double> atSeconds;  // stream time of each flash that found its beep
    std::vector<double> offsetMs;   // picture minus sound for it
    double minOffsetMs = 0, maxOffsetMs = 0;
    double trendMsPerMinute = 0;    // least-squares slope of the offsets over the stream's time
    double picturesStartedLaterMs = 0;  // with the audio-file source: how much later the pictures started
};

// The pictures of media alone (an mp4 for the media source) and its sound alone (an m4a for the
// audio-file source). False when ffmpeg fails.
inline bool SplitPicturesAndSound(std::string media, std::string* pictures, std::string* sound)
{
    *pictures = media.substr(0, media.size() - 4) + "-pictures.mp4";
    *sound = media.substr(0, media.size() - 4) + "-sound.m4a";
    return sourcehost::Shell("ffmpeg -nostdin -v error -y -i " + media + " -an -c copy " + *pictures) == 0 &&
           sourcehost::Shell("ffmpeg -nostdin -v error -y -i " + media + " -vn -c copy " + *sound) == 0;
}

namespace detail {

// The stream time of each picture that turns white after a dark one.
inline std::vector<double> FlashTimes(const std::string& path)
{
    std::vector<double> times;
    bool bright = false;
    for (auto [time, luma] : sourcehost::FrameMeasures("movie=" + path + ",signalstats", "lavfi.signalstats.YAVG")) {
        bool now = luma > 128;
        if (now && !bright)
            times.push_back(time);
        bright = now;
    }
    return times;
}

// The stream time at which each beep after a silence starts.
inline std::vector<double> BeepTimes(const std::string& path)
{
    std::string out;
    // -copyts: the stream's own times, as the pictures' are read (ffmpeg would count from the first).
    sourcehost::Shell("ffmpeg -nostdin -nostats -v info -copyts -i " + path +
                          " -vn -af silencedetect=n=-30dB:d=0.5 -f null - 2>&1 | grep silence_end",
                      &out);
    std::vector<double> times;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find("silence_end: ");
        if (at != std::string::npos)
            times.push_back(std::strtod(line.c_str() + at + 13, nullptr));
    }
    return times;
}

}  // namespace detail

// What a viewer's FLV bytes (the stream after any HTTP head) hold; path: where to write them.
inline Measured Analyse(const std::vector<uint8_t>& flv, const std::string& path)
{
    Measured m;
    flvparse::Stream s = flvparse::Parse(flv);
    if (!s.error.empty() && s.tags.empty()) {
        m.error = "not FLV: " + s.error;
        return m;
    }
    int64_t lastVideo = -1, lastAudio = -1;
    uint32_t prevVideo = 0, prevAudio = 0;
    for (const flvparse::Tag& t : s.tags) {
        if (!t.IsMediaFrame())
            continue;
        // 32-bit times, compared as FLV readers do across a wrap.
        uint32_t time = t.Time();
        if (t.IsVideo()) {
            if (lastVideo >= 0 && int32_t(time - prevVideo) <= 0)
                ++m.videoNotRising;
            ++m.videoTags;
            lastVideo = time;
            prevVideo = time;
        } else if (t.IsAudio()) {
            if (lastAudio >= 0 && int32_t(time - prevAudio) <= 0)
                ++m.audioNotRising;
            ++m.audioTags;
            lastAudio = time;
            prevAudio = time;
        }
    }
    if (!flvparse::WriteFile(path, flv)) {
        m.error = "cannot write " + path;
        return m;
    }
    sourcehost::Shell("ffmpeg -nostdin -v error -i " + path + " -map 0 -f null -", &m.ffmpegSaid);

    std::vector<double> flashes = detail::FlashTimes(path), beeps = detail::BeepTimes(path);
    for (double flash : flashes) {
        auto nearest = std::min_element(beeps.begin(), beeps.end(), [&](double a, double b) {
            return std::abs(a - flash) < std::abs(b - flash);
        });
        if (nearest == beeps.end() || std::abs(*nearest - flash) > 0.9)
            continue;
        m.atSeconds.push_back(flash);
        m.offsetMs.push_back((flash - *nearest) * 1000);
    }
    if (m.offsetMs.empty()) {
        m.error = "no flash found its beep (" + std::to_string(flashes.size()) + " flashes, " +
                  std::to_string(beeps.size()) + " beeps)";
        return m;
    }
    m.minOffsetMs = *std::min_element(m.offsetMs.begin(), m.offsetMs.end());
    m.maxOffsetMs = *std::max_element(m.offsetMs.begin(), m.offsetMs.end());
    m.trendMsPerMinute = testkit::SpreadOf(m.atSeconds, m.offsetMs).trend;
    return m;
}

// The media file through moviesource.so and the engine for `seconds` of wall time, to a pull viewer
// or (push) through the relay program to one of its viewers; scratch: a folder for what it writes.
// With a sound file, media has pictures only and the sound comes from audiosource.so playing that
// file, opened right before: picture minus sound is then told as if both had started together (each
// starts playing as its opening ends, so the later one's start is known to a few milliseconds).
inline Measured Stream(const std::string& media, bool push, int seconds, const std::string& scratch,
                       const std::string& soundFile = "")
{
    Measured failed;
    LoadedPlugin engine("castcore.so");
    LoadedPlugin source("moviesource.so");
    std::optional<LoadedPlugin> soundSource;
    if (!soundFile.empty())
        soundSource.emplace("audiosource.so");
    if (!engine.Loaded() || !source.Loaded() || (soundSource && !soundSource->Loaded())) {
        failed.error = "cannot load the plug-ins: " + engine.Error() + source.Error() +
                       (soundSource ? soundSource->Error() : std::string());
        return failed;
    }
    TestStream stream;
    StreamParams& p = stream.params;
    stream.SetAudioFormat(2, 44100);
    EncodingSettings settings;
    settings.videoQuality = 10;
    FillEncoding(p, settings);

    std::unique_ptr<RelayProcess> relay;
    std::unique_ptr<netpeers::Reader> viewer;
    if (push) {
        relay = std::make_unique<RelayProcess>();
        viewer = std::make_unique<netpeers::Reader>(RelayProcess::Connect(relay->viewerPort));
        if (!relay->WaitForViewers(1)) {
            failed.error = "the relay has no viewer";
            return failed;
        }
        p.pushMode = 1;
        p.port = relay->gatePort;
        engine.Open(&p);
    } else {
        p.port = testkit::FreePort();
        engine.Open(&p);
        if (LoadShared(p.status) == 1)
            viewer = netpeers::Reader::Connect(uint16_t(p.port));
        if (!viewer) {
            failed.error = "the engine does not serve: " + stream.status.Last();
            stream.Stop({&engine});
            return failed;
        }
        viewer->Send("GET /stream.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        testkit::Eventually([&] { return LoadShared(p.clientCount) == 1; });
    }
    // The media source reads the video slot's name and supplies both streams.
    // The sound file first, so that its format is settled before the first picture starts a viewer's
    // stream (the engine tells a receiver the sound's format once, at its start).
    if (soundSource) {
        CopyText(p.audioSourceName, Utf8ToUtf16(soundFile).c_str());
        soundSource->Open(&p);
    }
    const auto soundStarted = std::chrono::steady_clock::now();
    CopyText(p.videoSourceName, Utf8ToUtf16(media).c_str());
    source.Open(&p);
    // The program opens the audio slot last, so the sound file's haveAudio is the one that stands.
    if (soundSource)
        p.haveAudio = 1;
    const double picturesLaterMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - soundStarted).count();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::string status = stream.status.Last();
    if (soundSource)
        stream.Stop({&*soundSource, &source, &engine});
    else
        stream.Stop({&source, &engine});
    std::vector<uint8_t> bytes = viewer->Bytes();
    if (!push)
        bytes = flvparse::SplitHttp(bytes).body;
    Measured m = Analyse(bytes, scratch + (push ? "/pushed.flv" : "/pulled.flv"));
    if (soundSource) {
        m.picturesStartedLaterMs = picturesLaterMs;
        for (double& offset : m.offsetMs)
            offset -= picturesLaterMs;
    }
    if (!m.error.empty())
        m.error += "; " + std::to_string(bytes.size()) + " bytes came; the status line said \"" + status + "\"";
    return m;
}

}  // namespace avsync
