// What the relay benchmarks share: the pre-encoded file that ffmpeg pushes, and the server under test
// (fanrelay itself, or a comparison server started from a command line) on two free ports.
#pragma once

#include "benchkit.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace relaybench {

constexpr int kFrameRate = 25;

// Starts args with standard input from stdinFd (/dev/null when < 0) and its standard output thrown
// away.
inline pid_t SpawnQuiet(const std::vector<std::string>& args, int stdinFd)
{
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = benchkit::Spawn(args, -1, stdinFd >= 0 ? stdinFd : devnull, devnull, {});
    close(devnull);
    return pid;
}

inline int RunQuietly(const std::vector<std::string>& args)
{
    pid_t pid = SpawnQuiet(args, -1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An H.264 + AAC file of seconds at about kbps in all, like a live encoder's (no B-frames, a key
// frame every 2 s); made once into $TMPDIR.
inline std::string SourceFile(int kbps, int seconds)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp ? tmp : "/tmp") + "/fanrelay_bench_" + std::to_string(kbps) + "_" +
                       std::to_string(seconds) + "s.flv";
    struct stat info{};
    if (stat(path.c_str(), &info) == 0 && info.st_size > 0)
        return path;
    int audio = kbps >= 500 ? 96 : 48;
    int video = kbps - audio - 8;  // the container's own bytes
    std::string rate = std::to_string(video) + "k";
    int rc = RunQuietly({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=640x360:rate=" + std::to_string(kFrameRate), "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:v", "libx264",
                         "-preset", "veryfast", "-b:v", rate, "-maxrate", rate, "-bufsize",
                         std::to_string(video / 2) + "k", "-bf", "0", "-g", std::to_string(kFrameRate * 2), "-c:a",
                         "aac", "-b:a", std::to_string(audio) + "k", "-ac", "1", path});
    if (rc != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

inline SOCKET ConnectRetrying(uint16_t port)
{
    for (int i = 0; i < 1000; ++i) {
        SOCKET s = ConnectTcp(inet_addr("127.0.0.1"), port, 2000);
        if (s != INVALID_SOCKET)
            return s;
        usleep(10000);
    }
    return INVALID_SOCKET;
}

// A server under test: where encoders push and viewers play, and how a viewer asks for the stream.
struct Server {
    pid_t pid = 0;
    uint16_t pushPort = 0;
    uint16_t playPort = 0;
    std::string pushUrl;   // with @PUSH@ standing for the port an encoder connects to
    std::string request;   // what a viewer sends
    int input = -1;        // fanrelay's standard input: its ordered stop
};

// Starts fanrelay (kind "fanrelay", with room for maxViewers) or the command of args (kind "other":
// push url, play path, then the command, with @PUSH@ and @PLAY@ standing for two free ports), and
// waits until its viewer port answers. pid 0 when it did not come up.
inline Server StartServer(const std::string& kind, int maxViewers, const std::vector<std::string>& args)
{
    Server server;
    server.pushPort = benchkit::FreePort();
    do
        server.playPort = benchkit::FreePort();
    while (server.playPort == server.pushPort);
    auto ports = [&](std::string text) {
        for (auto [key, port] : {std::pair<const char*, uint16_t>{"@PLAY@", server.playPort}, {"@PUSH@", server.pushPort}}) {
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, std::strlen(key), std::to_string(port));
        }
        return text;
    };
    // SERVER_CPUS (taskset's list, as "0,1") pins the server, and only it, to those processors from
    // its start, so that it sizes itself by them.
    std::vector<std::string> command;
    if (const char* cpus = std::getenv("SERVER_CPUS"); cpus && *cpus)
        command = {"taskset", "-c", cpus};
    if (kind == "fanrelay") {
        int input[2];
        if (pipe(input) != 0)
            return server;
        fcntl(input[1], F_SETFD, FD_CLOEXEC);
        command.insert(command.end(), {FANRELAY_PATH, "-gate", std::to_string(server.pushPort), "-port",
                                       std::to_string(server.playPort), "-maxconns", std::to_string(maxViewers + 10)});
        server.pid = SpawnQuiet(command, input[0]);
        close(input[0]);
        server.input = input[1];
        server.pushUrl = "tcp://127.0.0.1:@PUSH@";
        server.request = "GET /live/bench.flv HTTP/1.0\r\n\r\n";
    } else {
        if (args.size() < 3) {
            std::fprintf(stderr, "other: push url, play path and command needed\n");
            return server;
        }
        server.pushUrl = args[0];
        // HTTP/1.0, so that the answer is the bare stream, not chunked.
        server.request = "GET " + args[1] + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        for (size_t i = 2; i < args.size(); ++i)
            command.push_back(ports(args[i]));
        server.pid = SpawnQuiet(command, -1);
    }
    SOCKET probe = ConnectRetrying(server.playPort);
    if (probe == INVALID_SOCKET) {
        std::fprintf(stderr, "the server did not open its port\n");
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
        server.pid = 0;
        return server;
    }
    CloseSocket(probe);
    return server;
}

// The push url for an encoder that connects to port.
inline std::string PushUrl(const Server& server, uint16_t port)
{
    std::string url = server.pushUrl;
    size_t at = url.find("@PUSH@");
    if (at != std::string::npos)
        url.replace(at, 6, std::to_string(port));
    return url;
}

// fanrelay's ordered stop, or SIGTERM; killed when it has not ended within 20 s.
inline void StopServer(Server& server)
{
    if (server.input >= 0) {
        (void)!write(server.input, "q\n", 2);
        close(server.input);
        server.input = -1;
    } else {
        kill(server.pid, SIGTERM);
    }
    int64_t deadline = MonotonicMs() + 20000;
    while (waitpid(server.pid, nullptr, WNOHANG) == 0) {
        if (MonotonicMs() > deadline) {
            kill(server.pid, SIGKILL);
            waitpid(server.pid, nullptr, 0);
            break;
        }
        usleep(50000);
    }
}

}  // namespace relaybench
