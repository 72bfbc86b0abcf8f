// How fast the player web server answers over loopback: each asset fetched one after another, and
// the four fetches of one page load. Run from the output folder: ./webplayer_bench [rounds]
#include "pluginhost.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One request on a new connection; the bytes of the answer, or -1.
long Fetch(uint16_t port, const std::string& request)
{
    SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 5000);
    if (s == INVALID_SOCKET)
        return -1;
    SetReceiveTimeout(s, 20000);
    SendAll(s, request.data(), request.size());
    long total = 0;
    char block[65536];
    for (long got; (got = ReceiveSome(s, block, sizeof block)) > 0;)
        total += got;
    CloseSocket(s);
    return total;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    LoadedPlugin webplayer("webplayer.so");
    if (!webplayer.Loaded()) {
        std::fprintf(stderr, "%s\n", webplayer.Error().c_str());
        return 1;
    }
    TestStream stream;
    SOCKET probe = ListenTcp("127.0.0.1", 0, 1);
    uint16_t port = BoundPort(probe);
    CloseSocket(probe);
    CopyText(stream.params.playerHost, "127.0.0.1");
    stream.params.playerPort = port;
    stream.params.width = 352;
    stream.params.height = 288;
    CopyText(stream.params.streamUrl, "http://127.0.0.1:8090/stream.flv");
    webplayer.Open(&stream.params);
    if (LoadShared(stream.params.status) != 1) {
        std::fprintf(stderr, "does not listen: %s\n", stream.status.Last().c_str());
        return 1;
    }

    const char* paths[] = {"/", "/swfobject.js", "/graphic.jpg", "/vidpane.swf?theFile=x", "/missing"};
    std::printf("%-24s %8s %10s %10s %10s\n", "request", "bytes", "median ms", "p90 ms", "max ms");
    for (const char* path : paths) {
        std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<double> ms;
        long bytes = 0;
        for (int i = 0; i < rounds; ++i) {
            int64_t start = MonotonicUs();
            bytes = Fetch(port, request);
            ms.push_back((MonotonicUs() - start) / 1000.0);
        }
        std::printf("%-24s %8ld %10.1f %10.1f %10.1f\n", path, bytes, Percentile(ms, 0.5), Percentile(ms, 0.9),
                    *std::max_element(ms.begin(), ms.end()));
    }

    std::vector<double> loads;
    for (int i = 0; i < rounds; ++i) {
        int64_t start = MonotonicUs();
        for (const char* path : {"/", "/swfobject.js", "/vidpane.swf?theFile=x", "/graphic.jpg"})
            Fetch(port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        loads.push_back((MonotonicUs() - start) / 1000.0);
    }
    std::printf("page load (page, script, player, picture): median %.1f ms, max %.1f ms\n", Percentile(loads, 0.5),
                *std::max_element(loads.begin(), loads.end()));
    stream.Stop({&webplayer});
    return 0;
}
