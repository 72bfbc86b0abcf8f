/*
 * Gives plug-in tests a stream record to work on and keeps what the plug-ins report. A text sent
 * through the record's errorHandler reaches StatusRecorder::Target, which stores it as UTF-8 for
 * the test to read. Stop closes the plug-ins between the two halves of the program's own stop.
 */
#include "pluginhost.h"

#include "platform/errortext.h"

#include <cstring>

void StatusRecorder::Target(void* context, const char16_t* text)
{
    // The context is the address of status, handed over in TestStream's constructor.
    auto self = static_cast<StatusRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->texts_.push_back(Utf16ToUtf8(text ? std::u16string(text) : std::u16string()));
}

std::vector<std::string> StatusRecorder::Texts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

std::string StatusRecorder::Last()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.empty() ? std::string() : texts_.back();
}

void StatusRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}

LoadedPlugin::LoadedPlugin(const std::string& fileName)
{
    lib_ = LibX::TryLoad(fileName, &error_);
}

LoadedPlugin::~LoadedPlugin() = default;

TestStream::TestStream()
{
    // Must come first: it would wipe the pointers set below.
    std::memset(&params, 0, sizeof params);
    reporter_ = std::make_unique<CErrorHandler>(&StatusRecorder::Target, &status);
    params.errorHandler = reporter_.get();
    params.audioFormat = &format;
}

TestStream::~TestStream() = default;

void TestStream::SetAudioFormat(int channels, int samplesPerSec)
{
    format.wFormatTag = 1;
    format.nChannels = static_cast<uint16_t>(channels);
    format.nSamplesPerSec = static_cast<uint32_t>(samplesPerSec);
    // Two bytes per sample: stereo at 44100 Hz gives 4 and 176400 bytes a second.
    format.nBlockAlign = static_cast<uint16_t>(channels * 2);
    format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
    format.wBitsPerSample = 16;
    format.cbSize = 0;
}

void TestStream::Stop(const std::vector<LoadedPlugin*>& inCloseOrder)
{
    BeginStop(params);
    for (auto plugin : inCloseOrder)
        plugin->Close(&params);
    EndStop(params, reporter_);
}
