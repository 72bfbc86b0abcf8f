// One loaded plug-in library with its four entries bound by name.
#pragma once

#include "platform/dynlib.h"
#include "plugin.h"

#include <memory>
#include <string>

// The status a start ends the program with when a plug-in file cannot be loaded: the start did not
// succeed, so the program must not report success.
constexpr int kLoadFailureExitCode = 1;

class LibX {
public:
    // Loads the library by its plain file name (the program's folder first). When it cannot be
    // loaded, shows "Cannot load library" (caption "Error") through the host's message box and ends
    // the program at once with kLoadFailureExitCode: it does not return then.
    explicit LibX(const std::string& fileName);
    // The same load without ending the program: null and the loader's text in error on failure.
    static std::unique_ptr<LibX> TryLoad(const std::string& fileName, std::string* error = nullptr);
    // Frees the library.
    virtual ~LibX();
    LibX(const LibX&) = delete;
    LibX& operator=(const LibX&) = delete;

    // Missing entries are not called.
    void Open(StreamParams* params) const { if (open) open(params); }
    void Close(StreamParams* params) const { if (close) close(params); }
    void VideoProperties(WindowHandle owner) const { if (videoProperties) videoProperties(owner); }
    void AudioProperties(WindowHandle owner) const { if (audioProperties) audioProperties(owner); }
    void* Entry(const char* name) const { return ModuleEntry(module, name); }

    ModuleHandle module = nullptr;
    PluginOpenProc open = nullptr;
    PluginCloseProc close = nullptr;
    PluginPropertiesProc videoProperties = nullptr;
    PluginPropertiesProc audioProperties = nullptr;

private:
    LibX() = default;
    bool Load(const std::string& fileName);
};
