// Picture and sound in step at the frame rates cameras, phones and films use: for each rate an
// H.264 + AAC mp4 that flashes white and beeps together every 2 s (made by ffmpeg), played by
// moviesource.so through castcore.so to a pull viewer, and pushed through the relay program to one
// of its viewers, for the given stretch of wall time each. Per run: the lines `ffmpeg -v error` wrote
// reading the stream, the video and audio frames whose stamp did not rise, and picture minus sound
// (flash time minus beep time, both as ffmpeg decodes the stream) from 2 s on: its lowest, highest
// and middle value and its trend over the stretch. A run is within the bounds when ffmpeg says
// nothing, every stamp rises, picture minus sound stays within 45 ms and its trend under 3 ms/min.
//
// The median must be within 20 ms too.
//
//   avsync_bench [seconds] [[audio:]rate[@soundrate]...]   (default 60 s; 24000/1001 25 30000/1001 30 50
//                                                            60000/1001 60; sound at 44100 unless given)
//
// audio: the file's sound alone played by audiosource.so beside its pictures alone in moviesource.so.
#include "avsync.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double kFromSeconds = 2, kBoundMs = 45, kTrendBound = 3, kMedianBoundMs = 20;

// Picture minus sound from kFromSeconds after the stream's first flash on.
testkit::Spread Judge(const avsync::Measured& m)
{
    std::vector<double> seconds, values;
    for (size_t i = 0; i < m.offsetMs.size(); ++i) {
        if (m.atSeconds[i] < m.atSeconds.front() + kFromSeconds)
            continue;
        seconds.push_back(m.atSeconds[i]);
        values.push_back(m.offsetMs[i]);
    }
    return testkit::SpreadOf(seconds, values);
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0)
        seconds = 60;
    std::vector<std::string> rates;
    for (int i = 2; i < argc; ++i)
        rates.push_back(argv[i]);
    if (rates.empty())
        rates = {"24000/1001", "25", "30000/1001", "30", "50", "60000/1001", "60"};
    testkit::ScratchDir dir("castdeck-avsync");
    if (dir.Path().empty())
        return 1;

    std::printf("%d s per run; picture minus sound in ms (a flash and a beep every 2 s)\n\n", seconds);
    std::printf("%-11s %-5s %7s %7s %9s %9s %8s %8s %9s %12s  %s\n", "rate", "sink", "video", "audio", "v not up",
                "a not up", "min ms", "max ms", "median ms", "trend ms/min", "ffmpeg -v error");
    bool allGood = true;
    for (const std::string& given : rates) {
        const bool audioFile = given.rfind("audio:", 0) == 0;
        const std::string rateAndHz = audioFile ? given.substr(6) : given;
        const size_t at = rateAndHz.find('@');
        const std::string rate = rateAndHz.substr(0, at);
        const int soundRate = at == std::string::npos ? 44100 : std::atoi(rateAndHz.c_str() + at + 1);
        std::string media = avsync::MakeFlashAndBeep(dir.Path(), rate, seconds + 10, soundRate), sound;
        if (media.empty() || (audioFile && !avsync::SplitPicturesAndSound(media, &media, &sound))) {
            std::fprintf(stderr, "ffmpeg could not make the %s file\n", rate.c_str());
            return 1;
        }
        for (bool push : {false, true}) {
            avsync::Measured m = avsync::Stream(media, push, seconds, dir.Path(), sound);
            if (!m.error.empty()) {
                std::printf("%-11s %-5s %s\n", given.c_str(), push ? "push" : "pull", m.error.c_str());
                allGood = false;
                continue;
            }
            size_t lines = 0;
            for (char c : m.ffmpegSaid)
                lines += c == '\n';
            // What ffmpeg complained about stays for a look (the scratch folder goes at the end).
            std::string kept;
            if (lines > 0) {
                std::string name = given;
                std::replace(name.begin(), name.end(), '/', '_');
                kept = "/tmp/avsync-" + name + (push ? "-push" : "-pull") + ".flv";
                std::error_code error;
                std::filesystem::copy_file(dir.Path() + (push ? "/pushed.flv" : "/pulled.flv"), kept,
                                           std::filesystem::copy_options::overwrite_existing, error);
                if (error)
                    kept.clear();
            }
            std::string first = m.ffmpegSaid.substr(0, m.ffmpegSaid.find('\n'));
            testkit::Spread f = Judge(m);
            std::printf("%-11s %-5s %7zu %7zu %9zu %9zu %8.0f %8.0f %9.0f %12.1f  %zu line(s)%s%s\n", given.c_str(),
                        push ? "push" : "pull", m.videoTags, m.audioTags, m.videoNotRising, m.audioNotRising, f.min,
                        f.max, f.median, f.trend, lines, lines ? ": " : "", first.c_str());
            if (!kept.empty())
                std::printf("            the stream is kept in %s\n", kept.c_str());
            if (audioFile)
                std::printf("            the pictures started %.1f ms after the sound file; told as if together\n",
                            m.picturesStartedLaterMs);
            std::printf("            each (ms):");
            for (double offset : m.offsetMs)
                std::printf(" %.0f", offset);
            std::printf("\n            flash at (s):");
            for (double at : m.atSeconds)
                std::printf(" %.3f", at);
            std::printf("\n");
            std::fflush(stdout);
            allGood = allGood && lines == 0 && m.videoNotRising == 0 && m.audioNotRising == 0 && f.n >= 2 &&
                      f.min >= -kBoundMs && f.max <= kBoundMs && std::fabs(f.trend) < kTrendBound &&
                      std::fabs(f.median) <= kMedianBoundMs;
        }
    }
    std::printf("\n%s\n", allGood ? "every run within the bounds (no ffmpeg line, stamps rising, within +-45 ms, median within +-20 ms, "
                                            "trend under 3 ms/min)"
                                  : "some run out of bounds");
    return allGood ? 0 : 2;
}
