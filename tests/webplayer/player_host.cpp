// The browser test's host: opens the player web server on a free port of 127.0.0.1 for a given
// stream address, prints the player page's address, and stops as the program does once its
// standard input ends (the driving script closes it, or dies).
//
//   player_host --stream URL [--width W --height H]
#include "pluginhost.h"
#include "platform/socket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

uint16_t FreePort()
{
    SOCKET s = ListenTcp("127.0.0.1", 0, 1);
    uint16_t port = BoundPort(s);
    CloseSocket(s);
    return port;
}

void WaitForEndOfInput()
{
    char block[256];
    while (read(STDIN_FILENO, block, sizeof block) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string streamUrl;
    int width = 320;
    int height = 240;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--stream")
            streamUrl = argv[i + 1];
        else if (name == "--width")
            width = std::atoi(argv[i + 1]);
        else if (name == "--height")
            height = std::atoi(argv[i + 1]);
    }

    LoadedPlugin webplayer("webplayer.so");
    if (!webplayer.Loaded()) {
        std::fprintf(stderr, "cannot load webplayer.so: %s\n", webplayer.Error().c_str());
        return 2;
    }
    TestStream stream;
    stream.params.width = width;
    stream.params.height = height;
    CopyText(stream.params.streamUrl, streamUrl.c_str());
    CopyText(stream.params.playerHost, "127.0.0.1");
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && LoadShared(stream.params.status) != 1; ++attempt) {
        webplayer.Close(&stream.params);
        port = FreePort();
        stream.params.playerPort = port;
        webplayer.Open(&stream.params);
    }
    if (LoadShared(stream.params.status) != 1) {
        std::fprintf(stderr, "the player web server does not listen: %s\n", stream.status.Last().c_str());
        return 3;
    }
    std::printf("PLAYER http://127.0.0.1:%u/\n", port);
    std::fflush(stdout);

    WaitForEndOfInput();
    stream.Stop({&webplayer});
    return 0;
}
