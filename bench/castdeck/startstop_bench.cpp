// How long the program's Start and Stop take with the real engine and player server (pull mode on
// loopback, no sources): the time the GUI thread is busy when Start or Stop is pressed.
//   castdeck_startstop [cycles] 2>/dev/null     (from the build's bin folder; the codecs log to stderr)
#include "benchkit.h"
#include "launcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    // The floating-point duration keeps fractions, so 1500 microseconds give 1.5 rather than 1.
    return std::chrono::duration<double, std::milli>(d).count();
}

// Stands in for the program's settings pages with fixed answers. Only the two ports vary, and main
// sets them before the launcher reads the pages.
struct BenchPages : IStreamPages {
    int pullPort = 0, playerPort = 0;
    // 16-bit stereo PCM at 44.1 kHz: a sample frame is 2 * 2 = 4 bytes, so a second takes 44100 *
    // 4 = 176400 bytes.
    WAVEFORMATEX format{1, 2, 44100, 176400, 4, 16, 0};
    bool IsPull() override { return true; }
    std::string GetPushHost() override { return ""; }
    int32_t GetPushPort() override { return 0; }
    std::string GetPullHost() override { return "127.0.0.1"; }
    int32_t GetPullPort() override { return pullPort; }
    int32_t GetMaxClients() override { return 0; }
    bool IsPreview() override { return false; }
    WindowHandle GetPreviewWindow() override { return 0; }
    bool HasVideo() override { return true; }
    bool HasAudio() override { return true; }
    int32_t GetMasterStream() override { return 0; }
    int32_t GetAudioBitRate() override { return 65536; }
    int32_t GetVideoBitRate() override { return 262144; }
    int32_t GetFrameRate() override { return 25; }
    int32_t GetKeyFrameInterval() override { return 50; }
    void GetFrameSize(int32_t& w, int32_t& h) override { w = 320; h = 240; }
    StreamRect GetPreviewRect() override { return {16, 24, 320, 240}; }
    int32_t GetQuality() override { return 3; }
    // Hands out a pointer into this object, so the pages have to outlive whatever keeps it.
    WAVEFORMATEX* GetWaveFormat() override { return &format; }
    std::string GetPlayerHost() override { return "127.0.0.1"; }
    int32_t GetPlayerPort() override { return playerPort; }
    std::string GetStreamUrl() override { return "http://127.0.0.1/stream.flv"; }
    CLogo* GetLogo() override { return nullptr; }
    WindowHandle SelectedWindow() override { return 0; }
    int32_t GetAudioCodec() override { return 1; }
    int32_t GetVideoCodec() override { return 1; }
    int32_t GetVideoKind() override { return 0; }
    int32_t GetAudioKind() override { return 0; }
    std::u16string GetVideoDevice() override { return u"?"; }
    std::u16string GetUrl() override { return u"?"; }
    std::u16string GetPicture() override { return u"?"; }
    std::u16string GetMedia() override { return u"?"; }
    std::u16string GetCamera() override { return u"?"; }
    std::u16string GetAudioDevice() override { return u"?"; }
    std::u16string GetAudioMedia() override { return u"?"; }
    bool IsWebServerEnabled() override { return true; }
};

void Ignore(void*, const char16_t*) {}

// Takes its own copy to sort, leaving the caller's order alone. The list must not be empty. With
// an even count the median is the upper of the two middle values: for 20 cycles it is index 10,
// the 11th smallest.
void Print(const char* what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%-28s median %8.2f ms   min %8.2f ms   max %8.2f ms\n", what, values[values.size() / 2],
                values.front(), values.back());
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that isn't a number reads as 0 and is raised to 1, so Print gets at least one value.
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::vector<double> starts, stops;
    for (int i = 0; i < cycles; ++i) {
        // Declared before the launcher, and therefore destroyed after it, which keeps the wave
        // format valid for the launcher's whole life.
        BenchPages pages;
        // FreePort closes its probing socket before it returns, leaving the number free to be
        // bound. Fresh ports are asked for in each cycle.
        pages.pullPort = benchkit::FreePort();
        pages.playerPort = benchkit::FreePort();
        CStreamLauncher launcher(&Ignore, nullptr);
        // The launcher is built before the clock starts and destroyed after t3, so neither its
        // constructor nor its destructor counts in the figures.
        Clock::time_point t0 = Clock::now();
        launcher.FillStreamParams(pages);
        launcher.OpenPlugins(pages);
        Clock::time_point t1 = Clock::now();
        // Stop has its own starting point, so anything placed between the two measurements stays
        // out of both.
        Clock::time_point t2 = Clock::now();
        launcher.StopStreaming();
        Clock::time_point t3 = Clock::now();
        starts.push_back(Ms(t1 - t0));
        stops.push_back(Ms(t3 - t2));
    }
    std::printf("%d start/stop cycles: castcore.so (AVC + AAC, pull) and webplayer.so\n", cycles);
    Print("Start (fill, load, open)", starts);
    Print("Stop (close, free, zero)", stops);
    return 0;
}
