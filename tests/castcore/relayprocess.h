// The relay program (fanrelay) as a peer of the engine's push stream: started with free ports, its
// console lines collected, ended through its standard input.
#pragma once

#include "netpeers.h"
#include "platform/socket.h"
#include "testkit.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

class RelayProcess {
public:
    RelayProcess()
    {
        gatePort = testkit::FreePort();
        do
            viewerPort = testkit::FreePort();
        while (viewerPort == gatePort);
        int input[2], output[2];
        if (pipe(input) != 0)
            return;
        if (pipe(output) != 0) {
            close(input[0]);
            close(input[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            close(input[1]);
            close(output[0]);
            std::string gate = std::to_string(gatePort), port = std::to_string(viewerPort);
            execl(FANRELAY_PATH, FANRELAY_PATH, "-gate", gate.c_str(), "-port", port.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = output[0];
        reader_ = std::thread([this] { Collect(); });
    }
    ~RelayProcess()
    {
        if (input_ >= 0) {
            (void)!write(input_, "q\n", 2);
            close(input_);
        }
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        if (reader_.joinable())
            reader_.join();
        if (output_ >= 0)
            close(output_);
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // A connection to one of its ports, once it listens.
    static SOCKET Connect(uint16_t port)
    {
        SOCKET s = INVALID_SOCKET;
        testkit::Eventually([&] {
            s = ConnectTcp(netpeers::Loopback(), port, 2000);
            return s != INVALID_SOCKET;
        });
        return s;
    }

    // How many of its console lines so far hold text.
    size_t LinesWith(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t count = 0;
        for (size_t at = outputText_.find(text); at != std::string::npos; at = outputText_.find(text, at + 1))
            ++count;
        return count;
    }
    // Viewers it has taken in (the encoder's line reads "Encoder is connected.").
    bool WaitForViewers(size_t n)
    {
        return testkit::Eventually([&] { return LinesWith(" is connected.") - LinesWith("Encoder is connected.") >= n; });
    }

    uint16_t gatePort = 0;
    uint16_t viewerPort = 0;

private:
    void Collect()
    {
        char buffer[4096];
        for (ssize_t got; (got = read(output_, buffer, sizeof buffer)) > 0;) {
            std::lock_guard<std::mutex> hold(mutex_);
            outputText_.append(buffer, size_t(got));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::mutex mutex_;
    std::string outputText_;
    std::thread reader_;
};
