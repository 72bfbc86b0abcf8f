// A small stand-in for the program: loads plug-ins from the output folder, fills a record, records
// the status-line texts, and opens and closes the plug-ins in the program's order. Loading and the
// stop's bookends are the program's own (castdeck/launcher), so the two cannot drift apart.
#pragma once

#include "errorhandler.h"
#include "launcher.h"
#include "libx.h"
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

    bool Loaded() const { return lib_ != nullptr; }
    const std::string& Error() const { return error_; }
    void Open(StreamParams* params) const { if (lib_) lib_->Open(params); }
    void Close(StreamParams* params) const { if (lib_) lib_->Close(params); }
    void* Entry(const char* name) const { return lib_ ? lib_->Entry(name) : nullptr; }

private:
    // Unlike the program, a test goes on when a plug-in file is missing.
    std::unique_ptr<LibX> lib_;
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
