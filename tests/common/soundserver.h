// A PulseAudio server of the test's own: a user-mode daemon on a unix socket in a scratch folder, with
// null sinks (whose monitors are capture devices, "Monitor of <description>") and null sources made in
// a known order, started and ended by the test. Clients reach it through PULSE_SERVER, which this
// process sets while the server lives.
#pragma once

#include "testkit.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace soundserver {

// The daemon's program in PATH; empty when PulseAudio is not installed.
inline std::string Program()
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/pulseaudio";
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// The address clients are pointed at; nothing listens there until a Server starts.
class Address {
public:
    Address() : socket_(dir_.File("native"))
    {
        if (const char* before = std::getenv("PULSE_SERVER"))
            before_ = before;
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    }
    ~Address()
    {
        if (before_.empty())
            unsetenv("PULSE_SERVER");
        else
            setenv("PULSE_SERVER", before_.c_str(), 1);
    }

    const std::string& Socket() const { return socket_; }
    const std::string& Dir() const { return dir_.Path(); }

private:
    testkit::ScratchDir dir_{"castdeck-pulse"};
    std::string socket_;
    std::string before_;  // the address the process had, given back at the end
};

// The server's devices, each a module loaded at its start in the order given. Descriptions hold no
// spaces; the server numbers the devices' own names.
inline std::string NullSink(const std::string& description)
{
    static int made = 0;
    return "module-null-sink sink_name=castdeck_sink" + std::to_string(++made) +
           " sink_properties=device.description=" + description;
}
inline std::string NullSource(const std::string& description)
{
    static int made = 0;
    return "module-null-source source_name=castdeck_source" + std::to_string(++made) + " description=" + description;
}

class Server {
public:
    // devices: NullSink and NullSource lines, made in that order.
    Server(const Address& address, const std::vector<std::string>& devices) : socket_(address.Socket())
    {
        const std::string program = Program();
        if (program.empty())
            return;
        const std::string home = address.Dir() + "/home", runtime = address.Dir() + "/run";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime);
        // Its own home and runtime folder: nothing of a user's own server or settings is touched.
        std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "PULSE_RUNTIME_PATH=" + runtime,
                                        "XDG_CONFIG_HOME=" + home, "PATH=/usr/bin:/bin"};
        std::vector<std::string> args = {program,
                                         "--daemonize=no",
                                         "-n",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit",
                                         "--use-pid-file=no",
                                         "--disallow-module-loading",
                                         "--log-target=stderr",
                                         "--log-level=error"};
        for (const std::string& device : devices)
            args.push_back("--load=" + device);
        args.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_);
        // Everything the child needs is built before the fork: the test process has threads.
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Ends the server as a user's would end: its clients lose their connections.
    void Stop()
    {
        if (!Running())
            return;
        kill(pid_, SIGTERM);
        // It ends at once on SIGTERM; a hang is ended by force after ten seconds.
        if (!testkit::Eventually([&] { return !Running(); }, 10000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // True once the server takes connections on its socket; false when it ended first.
    bool Answers()
    {
        testkit::Eventually([&] { return !Running() || Connects(); });
        return Running() && Connects();
    }

private:
    bool Connects() const
    {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (s >= 0)
            close(s);
        return ok;
    }

    bool Running()
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }

    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace soundserver
