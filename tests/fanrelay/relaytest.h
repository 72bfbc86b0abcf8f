// Helpers for the relay's tests: FLV bytes, loopback sockets, and child processes (the relay itself,
// ffmpeg and ffprobe) with their output.
#pragma once

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The 49-byte stream head of the engine (FLV header, empty onMetaData tag); flags 0x05.
Bytes FlvHead();
// A stream head whose first tag has a body of bodyBytes bytes.
Bytes FlvHeadWithBody(int32_t bodyBytes, uint8_t fill = 0);
// One tag record: 11-byte header, body, PreviousTagSize.
Bytes FlvTag(uint8_t type, uint32_t timestamp, const Bytes& body);
Bytes Concat(std::initializer_list<Bytes> parts);
// The tag records of a stream with no head in front, split at their sizes; a cut last one is left out.
std::vector<Bytes> SplitTags(const Bytes& stream);
// A whole file; empty when it cannot be read.
Bytes ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& bytes);

SOCKET ConnectLocal(uint16_t port);
// A connected pair over loopback: first the accepted side, second the connecting side.
std::pair<SOCKET, SOCKET> TcpPair();
bool SendBytes(SOCKET s, const Bytes& bytes);
// Exactly n bytes, waiting at most timeoutMs in all; fewer when the peer closed or time ran out.
Bytes ReceiveBytes(SOCKET s, size_t n, uint32_t timeoutMs = 10000);
// Reads a viewer's stream head and then one whole tag, each piece within 30 s; context goes with a
// failure.
void ReceiveHeadAndOneTag(SOCKET viewer, const std::string& context);
// True when the peer closed (or reset) without sending anything more within timeoutMs.
bool ClosedWithoutData(SOCKET s, uint32_t timeoutMs = 10000);

// Sends bytes one at a time, one every periodMs, until all are sent or it is destroyed.
class Dripper {
public:
    Dripper(SOCKET s, Bytes bytes, int periodMs);
    ~Dripper();
    Dripper(const Dripper&) = delete;
    Dripper& operator=(const Dripper&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// A child process with its standard input on a pipe and its output collected line by line.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, bool mergeStderr = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    void Write(const std::string& text);
    void CloseInput();
    // The exit code, or -1 when the process has not ended within timeoutMs.
    int WaitExit(uint32_t timeoutMs);
    bool Running();

    std::vector<std::string> Lines();
    std::string Output();
    std::string Errors();
    // Waits until a line contains text; its index, or -1.
    int WaitForLine(const std::string& text, uint32_t timeoutMs = 15000, size_t from = 0);

private:
    void Collect(int fd, bool isStdout);

    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::thread outThread_;
    std::thread errThread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
};

struct FrameCount {
    int video = 0;
    int audio = 0;
};
// Counts the frames of a framecrc listing. A viewer that joins late meets audio before its first
// video key frame, so the stream numbers are read from the listing's "#media_type" lines.
FrameCount CountFrames(const std::string& listing);

// ffmpeg making an FLV file of seconds from its test sources: H.264 320x240 at 25 fps, a key frame a
// second and no B-frames, and AAC (a 440 Hz tone at 44.1 kHz).
std::vector<std::string> MakeFlvCommand(const std::string& path, int seconds);

// fanrelay from the build, with the given arguments.
std::vector<std::string> RelayCommand(const std::vector<std::string>& args);

// Starts fanrelay on two free ports of its own (extra arguments after them) and waits until it is ready.
void LaunchRelay(std::unique_ptr<ChildProcess>* relay, uint16_t* gatePort, uint16_t* viewerPort,
                 const std::vector<std::string>& extra = {});

// A fanrelay process for the length of one test, ended as a user ends it: a word on its input.
class RelayProcessTest : public ::testing::Test {
protected:
    void SetUp() override { LaunchRelay(&relay, &gatePort, &viewerPort); }
    void TearDown() override
    {
        relay->Write("q\n");
        EXPECT_EQ(relay->WaitExit(30000), 0);
        EXPECT_EQ(relay->Errors(), "");
    }

    uint16_t gatePort = 0;
    uint16_t viewerPort = 0;
    std::unique_ptr<ChildProcess> relay;
};

// What a prefixed console line looks like in the C locale: "MM/DD/YY HH:MM:SS * " + text.
bool IsEventLine(const std::string& line, const std::string& text);
