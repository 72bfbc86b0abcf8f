// A small stand-in for the program: loads plug-ins from the output folder, fills a record, records
// the status-line texts, and opens and closes the plug-ins in the program's order.
#pragma once

#include "errorhandler.h"
#include "platform/dynlib.h"
#include "plugin.h"
#include "streamparams.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class StatusRecorder {
public:
    static void Target(void* context, const char16_t* text);

    std::vector<std::string> Texts();
    std::string Last();
    void Clear();

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class LoadedPlugin {
public:
    explicit LoadedPlugin(const std::string& fileName);
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    const std::string& Error() const { return error_; }
    void Open(StreamParams* params) const { if (open_) open_(params); }
    void Close(StreamParams* params) const { if (close_) close_(params); }
    void* Entry(const char* name) const { return ModuleEntry(module_, name); }

private:
    ModuleHandle module_ = nullptr;
    PluginOpenProc open_ = nullptr;
    PluginCloseProc close_ = nullptr;
    std::string error_;
};

// One stream's record with its reporter and the audio format it points to.
class TestStream {
public:
    TestStream();
    ~TestStream();

    StreamParams params{};
    WAVEFORMATEX format{};
    StatusRecorder status;

    // 16-bit PCM as the audio page builds it.
    void SetAudioFormat(int channels, int samplesPerSec);
    // The program's stop: 888, close, delete the reporter, zero the record.
    void Stop(const std::vector<LoadedPlugin*>& inCloseOrder);

private:
    std::unique_ptr<CErrorHandler> reporter_;
};
