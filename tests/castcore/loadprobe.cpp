// A host that only opens and closes the engine: castcore_loadprobe <path of castcore.so>. Run from a
// folder of its own, next to unloadable stand-ins for the codec libraries, it shows what happens
// when a library cannot be loaded. Prints "opened" when the engine came up.
#include "probeengine.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    ProbeEngine engine;
    if (!LoadProbeEngine(argv[1], &engine)) {
        std::fprintf(stderr, "%s\n", LastModuleError().c_str());
        return 3;
    }
    static StreamParams params;
    static WAVEFORMATEX format;
    FillProbeRecord(&params, &format, "127.0.0.1");
    engine.open(&params);
    if (params.engine)
        std::printf("opened\n");
    engine.close(&params);
    FreeModule(engine.module);
    return 0;
}
