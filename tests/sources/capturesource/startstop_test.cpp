// Starts and stops with the audio capture device, as the program makes them: both slots load the
// plug-in, open it on a fresh record, and the stop closes and frees them. Whether the device is there
// or not, what a start takes (descriptors, threads, heap) must come back at its stop: a program left
// running with Autostart and a device that comes and goes must not run out of any of them.
#include "enginerecorder.h"
#include "pluginhost.h"
#include "platform/errortext.h"
#include "pooledthreads.h"
#include "soundserver.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAPTURE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CAPTURE_TEST_ASAN 1
#endif
#ifdef CAPTURE_TEST_ASAN
// The sanitizer's count of live heap bytes (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// The first cycles fill caches and pools that stay; from this one on, the holdings must stay flat.
constexpr int kSettled = 10;

// CAPTURE_CYCLES=n sets the count of both cases (at least kSettled + 1): the device case takes about
// two seconds a cycle, since a null sink's monitor hands out its first sound that late.
int Cycles(int otherwise)
{
    const char* set = std::getenv("CAPTURE_CYCLES");
    return set ? std::max(kSettled + 1, std::atoi(set)) : otherwise;
}

struct Holdings {
    int descriptors = 0, threads = 0;
    long heapKb = 0;  // live heap blocks (the sanitizer's quarantine left out)
    long rssKb = 0;
};

int Entries(const char* folder)
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

long RssKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

Holdings Now()
{
    Holdings h;
    h.descriptors = Entries("/proc/self/fd");
    h.threads = Entries("/proc/self/task");
#ifdef CAPTURE_TEST_ASAN
    h.heapKb = long(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    h.heapKb = long(mallinfo2().uordblks / 1024);
#endif
    h.rssKb = RssKb();
    return h;
}

class AudioDeviceStartStop : public ::testing::Test {
protected:
    // One Start and Stop of the program with the audio capture device of that name. sound: the device
    // is there, and its sound must reach the engine before the stop.
    void Cycle(const std::string& name, bool sound)
    {
        LoadedPlugin videoSlot("capturesource.so"), audioSlot("capturesource.so");
        ASSERT_TRUE(audioSlot.Loaded()) << audioSlot.Error();
        auto stream = std::make_unique<TestStream>();
        stream->SetAudioFormat(2, 44100);
        StreamParams& p = stream->params;
        p.engine = &engine;
        p.audioBlockBytes = 4096;
        p.audioCapture = 1;
        CopyText(p.audioSourceName, Utf8ToUtf16(name).c_str());
        videoSlot.Open(&p);
        audioSlot.Open(&p);
        if (sound) {
            EXPECT_TRUE(testkit::Eventually([&] {
                std::lock_guard<std::mutex> lock(engine.mutex);
                return !engine.audio.empty();
            })) << "no sound from \"" << name << "\"; status: " << ::testing::PrintToString(stream->status.Texts());
        } else {
            EXPECT_EQ(stream->status.Texts(),
                      std::vector<std::string>{"Cannot find the audio capture device \"" + name + "\"."});
        }
        stream->Stop({&audioSlot, &videoSlot});
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.audio.clear();
        engine.audio.shrink_to_fit();
    }

    // The holdings after cycle kSettled, half way and at the end are printed and must be flat.
    void ExpectFlat(int cycles, const std::string& name, bool sound)
    {
        const int half = std::max(kSettled, cycles / 2);
        Holdings settled, middle;
        for (int cycle = 1; cycle <= cycles && !HasFailure(); ++cycle) {
            Cycle(name, sound);
            if (cycle == kSettled)
                settled = Now();
            if (cycle == half)
                middle = Now();
        }
        Holdings last = Now();
        for (auto [at, h] : {std::pair{kSettled, settled}, {half, middle}, {cycles, last}})
            std::printf("after %3d cycles: %d descriptors, %d threads, heap %ld KB, rss %ld KB\n", at, h.descriptors,
                        h.threads, h.heapKb, h.rssKb);
        EXPECT_LE(std::abs(last.descriptors - settled.descriptors), 2);
        // Stopped pipelines hand their threads back to GLib's pool, which keeps a few idle.
        EXPECT_LE(last.threads, settled.threads + 2);
        // GStreamer's own caches still fill by a few hundred bytes a cycle; a sound server connection
        // kept per cycle is about 20 KB.
        EXPECT_LT(last.heapKb - settled.heapKb, 2L * (cycles - kSettled) + 64);
    }

    EngineRecorder engine;
};

TEST_F(AudioDeviceStartStop, NoDevicePresent)
{
    // No sound server answers at this address: the way a machine without one looks.
    soundserver::Address address;
    ExpectFlat(Cycles(100), "?", false);
}

TEST_F(AudioDeviceStartStop, NullSinkMonitorAsTheDevice)
{
    if (soundserver::Program().empty())
        GTEST_SKIP() << "PulseAudio (the pulseaudio program) is not installed";
    soundserver::Address address;
    soundserver::Server server(address, {soundserver::NullSink("CastdeckTestSink")});
    ASSERT_TRUE(server.Answers()) << "the private PulseAudio server did not start";
    ExpectFlat(Cycles(20), "Monitor of CastdeckTestSink", true);
}

}  // namespace
