// A host that stops and unloads the engine while its push link is still looking up the relay's name:
// castcore_lookupprobe <path of castcore.so>. It runs in a mount and network namespace of its own,
// where the name server never answers, so a lookup ends only at the resolver's time-out. Every heap
// block freed from the stop on is watched: none may change after the unload, not even once the
// abandoned lookup has ended. Prints what it saw; exit 0 when nothing was written, 1 when something
// was, 77 when it cannot run here (not root, or built without AddressSanitizer), other codes when the
// setting failed.
#include "platform/clock.h"
#include "probeengine.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator hooks (its allocator_interface.h, which GCC does not install).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* block);
#endif

namespace {

// Longer than a short string's inline room, so its text is a block of its own.
constexpr const char* kHost = "relay.castcore-lookup-never-answered.test";
constexpr int kResolverTimeoutS = 2;

// The blocks freed while recording: recorded inside free, so without allocating.
struct Freed {
    const volatile void* block;
    size_t size;
};
constexpr size_t kMostFreed = 1 << 16;
Freed freed[kMostFreed];
volatile size_t freedCount = 0;
volatile bool recording = false;
size_t unrecorded = 0;

#if defined(__SANITIZE_ADDRESS__)
void OnMalloc(const volatile void*, size_t) {}

void OnFree(const volatile void* block)
{
    if (!recording || !block)
        return;
    if (freedCount == kMostFreed) {
        ++unrecorded;
        return;
    }
    freed[freedCount] = {block, __sanitizer_get_allocated_size(block)};
    freedCount = freedCount + 1;
}
#endif

// Reads freed memory, which the sanitizer keeps out of use (quarantined) but would report.
__attribute__((no_sanitize("address"))) void CopyRaw(uint8_t* to, const volatile void* from, size_t n)
{
    auto bytes = static_cast<const volatile uint8_t*>(from);
    for (size_t i = 0; i < n; ++i)
        to[i] = bytes[i];
}

// A namespace where the name server is a socket on loopback that takes every query and answers none.
std::string SetUpSilentResolver(int* resolver)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    int control = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &request) != 0)
        return std::string("loopback: ") + std::strerror(errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &request) != 0)
        return std::string("loopback up: ") + std::strerror(errno);
    close(control);
    *resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (*resolver < 0 || bind(*resolver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::string("resolver socket: ") + std::strerror(errno);
    char path[] = "/tmp/castcore-resolv-XXXXXX";
    int file = mkstemp(path);
    if (file < 0)
        return std::string("resolver settings: ") + std::strerror(errno);
    std::string settings =
        "nameserver 127.0.0.1\noptions timeout:" + std::to_string(kResolverTimeoutS) + " attempts:1\n";
    bool written = write(file, settings.data(), settings.size()) == static_cast<ssize_t>(settings.size());
    close(file);
    int mounted = written ? mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) : -1;
    std::string error = std::strerror(errno);
    unlink(path);
    if (mounted != 0)
        return "bind mount of the resolver settings: " + error;
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    setvbuf(stdout, nullptr, _IONBF, 0);
#if !defined(__SANITIZE_ADDRESS__)
    std::printf("needs AddressSanitizer to watch freed blocks\n");
    return 77;
#else
    if (geteuid() != 0) {
        std::printf("needs root for a namespace of its own\n");
        return 77;
    }
    int resolver = -1;
    std::string error = SetUpSilentResolver(&resolver);
    if (!error.empty()) {
        std::printf("%s\n", error.c_str());
        return 77;
    }
    // The setting holds: a lookup of the name ends only at the resolver's time-out.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    int64_t asked = MonotonicMs();
    int rc = getaddrinfo(kHost, nullptr, &hints, &found);
    int64_t lookupMs = MonotonicMs() - asked;
    if (found)
        freeaddrinfo(found);
    std::printf("a lookup took %lld ms: %s\n", static_cast<long long>(lookupMs), gai_strerror(rc));
    if (rc != EAI_AGAIN || lookupMs < 1000)
        return 4;

    if (!__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree))
        return 5;
    ProbeEngine engine;
    if (!LoadProbeEngine(argv[1], &engine)) {
        std::printf("%s\n", LastModuleError().c_str());
        return 3;
    }
    static StreamParams params;
    static WAVEFORMATEX format;
    FillProbeRecord(&params, &format, kHost);
    params.pushMode = 1;
    params.port = 1935;
    engine.open(&params);
    if (!params.engine)
        return 3;
    int64_t started = MonotonicMs();
    // The connector is inside its lookup now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    // The program's stop, then the unload.
    recording = true;
    StoreShared(params.status, kStatusStopping);
    engine.close(&params);
    FreeModule(engine.module);
    recording = false;
    std::printf("stopped and unloaded %lld ms after the start\n", static_cast<long long>(MonotonicMs() - started));
    if (unrecorded)
        std::printf("%zu freed blocks were not watched\n", unrecorded);

    std::vector<std::vector<uint8_t>> before(freedCount);
    for (size_t i = 0; i < freedCount; ++i) {
        before[i].resize(freed[i].size);
        CopyRaw(before[i].data(), freed[i].block, freed[i].size);
    }
    // Well past the end of the abandoned lookup.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(started + 2 * lookupMs + 1000 - MonotonicMs()));
    size_t changed = 0;
    std::vector<uint8_t> after;
    for (size_t i = 0; i < freedCount; ++i) {
        after.resize(freed[i].size);
        CopyRaw(after.data(), freed[i].block, freed[i].size);
        if (after != before[i]) {
            ++changed;
            std::printf("a freed block of %zu bytes was written after the unload\n", freed[i].size);
        }
    }
    std::printf("watched %zu freed blocks, %zu written after the unload\n", static_cast<size_t>(freedCount), changed);
    ::close(resolver);
    return changed ? 1 : 0;
#endif
}
