// A host that only opens and closes the engine: castcore_loadprobe <path of castcore.so>. Run from a
// folder of its own, next to unloadable stand-ins for the codec libraries, it shows what happens
// when a library cannot be loaded. Prints "opened" when the engine came up.
#include "platform/dynlib.h"
#include "plugin.h"
#include "streamparams.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    ModuleHandle module = LoadModule(argv[1]);
    if (!module) {
        std::fprintf(stderr, "%s\n", LastModuleError().c_str());
        return 3;
    }
    auto open = reinterpret_cast<PluginOpenProc>(ModuleEntry(module, kOpenEntry));
    auto close = reinterpret_cast<PluginCloseProc>(ModuleEntry(module, kCloseEntry));
    static StreamParams params;
    static WAVEFORMATEX format{1, 2, 44100, 44100 * 4, 4, 16, 0};
    std::memset(&params, 0, sizeof params);
    params.audioFormat = &format;
    CopyText(params.host, "127.0.0.1");
    params.width = 64;
    params.height = 48;
    params.frameRate = 10;
    params.keyFrameInterval = 10;
    params.videoBitRate = 100000;
    params.audioBitRate = 64000;
    open(&params);
    if (params.engine)
        std::printf("opened\n");
    close(&params);
    FreeModule(module);
    return 0;
}
