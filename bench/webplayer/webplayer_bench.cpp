// How fast the player web server answers over loopback: each asset fetched one after another, the
// four fetches of one page load, and the page while idle connections (a browser's speculative ones,
// or someone holding sockets open) are open beside it: `GET /` alone (goal: within 1 s beside 1000),
// then a whole page load.
// Run from the output folder: ./webplayer_bench [rounds] [idle connections ...]
//   (default 20; 5 50 200 1000)
#include "benchkit.h"
#include "pluginhost.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// Every fetch gives up after this long without a byte of the answer.
constexpr uint32_t kAnswerWaitMs = 30000;

// One request on a new connection; the bytes of the answer, or -1 when nothing came.
long Fetch(uint16_t port, const std::string& request)
{
    SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 5000);
    if (s == INVALID_SOCKET)
        return -1;
    SetReceiveTimeout(s, kAnswerWaitMs);
    SendAll(s, request.data(), request.size());
    long total = 0;
    char block[65536];
    for (long got; (got = ReceiveSome(s, block, sizeof block)) > 0;)
        total += got;
    CloseSocket(s);
    return total > 0 ? total : -1;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

const char* const kPageLoad[] = {"/", "/swfobject.js", "/vidpane.swf?theFile=x", "/graphic.jpg"};

// The four fetches of one page load; false when one of them went unanswered.
bool LoadPage(uint16_t port)
{
    bool all = true;
    for (const char* path : kPageLoad)
        all = Fetch(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") > 0 && all;
    return all;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::vector<int> idleCounts;
    for (int i = 2; i < argc; ++i)
        idleCounts.push_back(std::atoi(argv[i]));
    if (idleCounts.empty())
        idleCounts = {5, 50, 200, 1000};
    // Both ends of every idle connection live in this process.
    int mostIdle = *std::max_element(idleCounts.begin(), idleCounts.end());
    rlimit limit{};
    rlim_t wanted = static_cast<rlim_t>(2 * mostIdle + 256);
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
            std::fprintf(stderr, "only %lu descriptors: the largest idle counts will not all connect\n",
                         static_cast<unsigned long>(limit.rlim_cur));
    }

    LoadedPlugin webplayer("webplayer.so");
    if (!webplayer.Loaded()) {
        std::fprintf(stderr, "%s\n", webplayer.Error().c_str());
        return 1;
    }
    TestStream stream;
    uint16_t port = benchkit::FreePort();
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
        LoadPage(port);
        loads.push_back((MonotonicUs() - start) / 1000.0);
    }
    std::printf("page load (page, script, player, picture): median %.1f ms, max %.1f ms\n", Percentile(loads, 0.5),
                *std::max_element(loads.begin(), loads.end()));

    // Each sample opens its idle connections anew (they send nothing), then times `GET /` and one
    // page load beside them, then closes them. A fetch that gets no answer within kAnswerWaitMs
    // counts as lost.
    int idleRounds = std::max(1, std::min(rounds, 3));
    std::printf("\nbeside idle connections (%d samples each; a fetch gives up after %u s)\n", idleRounds,
                kAnswerWaitMs / 1000);
    std::printf("%6s %9s %13s %10s %15s %10s %6s\n", "idle", "connected", "GET / median", "GET / max",
                "page load median", "max", "lost");
    const std::string root = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int idle : idleCounts) {
        std::vector<double> rootMs, loadMs;
        int lost = 0;
        size_t connected = 0;
        for (int i = 0; i < idleRounds; ++i) {
            std::vector<SOCKET> held;
            for (int k = 0; k < idle; ++k) {
                SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 5000);
                if (s != INVALID_SOCKET)
                    held.push_back(s);
            }
            connected = held.size();
            int64_t start = MonotonicUs();
            lost += Fetch(port, root) > 0 ? 0 : 1;
            rootMs.push_back((MonotonicUs() - start) / 1000.0);
            start = MonotonicUs();
            lost += LoadPage(port) ? 0 : 1;
            loadMs.push_back((MonotonicUs() - start) / 1000.0);
            for (SOCKET s : held)
                CloseSocket(s);
        }
        std::printf("%6d %9zu %13.1f %10.1f %15.1f %10.1f %6d\n", idle, connected, Percentile(rootMs, 0.5),
                    *std::max_element(rootMs.begin(), rootMs.end()), Percentile(loadMs, 0.5),
                    *std::max_element(loadMs.begin(), loadMs.end()), lost);
    }

    // The stop, beside as many idle connections as the largest count above.
    std::vector<SOCKET> held;
    for (int k = 0; k < mostIdle; ++k) {
        SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 5000);
        if (s != INVALID_SOCKET)
            held.push_back(s);
    }
    int64_t start = MonotonicUs();
    stream.Stop({&webplayer});
    std::printf("\nstop beside %zu idle connections: %.1f ms\n", held.size(), (MonotonicUs() - start) / 1000.0);
    for (SOCKET s : held)
        CloseSocket(s);
    return 0;
}
