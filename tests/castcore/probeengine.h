// What the engine probes share: castcore.so loaded by path with its entry points, and a small stream
// record (64x48 at 10 frames a second, 16-bit stereo at 44.1 kHz) that the engine opens.
#pragma once

#include "platform/dynlib.h"
#include "plugin.h"
#include "streamparams.h"

#include <cstring>

struct ProbeEngine {
    ModuleHandle module = nullptr;
    PluginOpenProc open = nullptr;
    PluginCloseProc close = nullptr;
};

// Loads the engine at path; false when it cannot be loaded (LastModuleError tells why).
inline bool LoadProbeEngine(const char* path, ProbeEngine* engine)
{
    engine->module = LoadModule(path);
    if (!engine->module)
        return false;
    engine->open = reinterpret_cast<PluginOpenProc>(ModuleEntry(engine->module, kOpenEntry));
    engine->close = reinterpret_cast<PluginCloseProc>(ModuleEntry(engine->module, kCloseEntry));
    return true;
}

// The record, emptied and filled for a stream to or on host; format must live as long as the record.
inline void FillProbeRecord(StreamParams* params, WAVEFORMATEX* format, const char* host)
{
    *format = WAVEFORMATEX{1, 2, 44100, 44100 * 4, 4, 16, 0};
    std::memset(params, 0, sizeof *params);
    params->audioFormat = format;
    CopyText(params->host, host);
    params->width = 64;
    params->height = 48;
    params->frameRate = 10;
    params->keyFrameInterval = 10;
    params->videoBitRate = 100000;
    params->audioBitRate = 64000;
}
