/*
 * Gives the tests FLV bytes, loopback sockets, a slow sender and a wrapper for child processes. In
 * ChildProcess two threads append the child's output to buffers under one mutex, and the query
 * methods return copies, so a test can look while the child still writes. LaunchRelay builds on
 * this and waits for the relay's last start-up line. The FLV builders lay out a 13-byte stream
 * head, then tags of an 11-byte header, a body and a 4-byte size.
 */
#include "relaytest.h"

#include "flvformat.h"

#include "platform/clock.h"
#include "testkit.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void PutBigEndian(uint8_t* p, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        p[i] = static_cast<uint8_t>(value);
}

}  // namespace

Bytes FlvHeadWithBody(int32_t bodyBytes, uint8_t fill)
{
    Bytes head = {'F', 'L', 'V', 0x01, 0x05, 0, 0, 0, 9, 0, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The tag header starts at offset 13, after the 9-byte file header and a 4-byte zero size, so
    // its body size is at 14 and the body at 24.
    PutBigEndian(&head[14], static_cast<uint32_t>(bodyBytes), 3);
    head.insert(head.end(), static_cast<size_t>(bodyBytes), fill);
    uint8_t size[4];
    PutBigEndian(size, static_cast<uint32_t>(11 + bodyBytes), 4);
    head.insert(head.end(), size, size + 4);
    return head;
}

Bytes FlvHead()
{
    Bytes head = FlvHeadWithBody(21);
    // Exactly the 21 bytes the filler body was sized for, so copying over it leaves the size
    // fields right.
    const uint8_t metaData[21] = {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a',
                                  't',  'a',  0x08, 0,   0,   0,   0,   0,   0,   9};
    std::memcpy(&head[24], metaData, sizeof metaData);
    return head;
}

Bytes FlvTag(uint8_t type, uint32_t timestamp, const Bytes& body)
{
    Bytes tag(11, 0);
    tag[0] = type;
    PutBigEndian(&tag[1], static_cast<uint32_t>(body.size()), 3);
    // The low 24 bits come first and the top 8 follow them: 0x01020304 is stored as 02 03 04 01.
    PutBigEndian(&tag[4], timestamp & 0xFFFFFF, 3);
    tag[7] = static_cast<uint8_t>(timestamp >> 24);
    tag.insert(tag.end(), body.begin(), body.end());
    uint8_t size[4];
    PutBigEndian(size, static_cast<uint32_t>(11 + body.size()), 4);
    tag.insert(tag.end(), size, size + 4);
    return tag;
}

std::vector<std::string> MakeFlvCommand(const std::string& path, int seconds)
{
    return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds),
            "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-c:a", "aac", "-f", "flv", path};
}

// The stream must begin at a tag, past any stream head, because each tag's own size leads to the
// next. An incomplete tag at the end is dropped.
std::vector<Bytes> SplitTags(const Bytes& stream)
{
    std::vector<Bytes> tags;
    size_t at = 0;
    while (at + flv::kTagHeaderBytes <= stream.size()) {
        size_t size = flv::kTagHeaderBytes + static_cast<size_t>(flv::DataSize(&stream[at])) + flv::kPreviousTagSizeBytes;
        if (at + size > stream.size())
            break;
        tags.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + size));
        at += size;
    }
    return tags;
}

Bytes ReadFile(const std::string& path)
{
    Bytes bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool whole = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && whole;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

SOCKET ConnectLocal(uint16_t port)
{
    return ConnectTcp(inet_addr("127.0.0.1"), port, 10000);
}

std::pair<SOCKET, SOCKET> TcpPair()
{
    // Port 0 lets the system choose a free port, which BoundPort reads back. The connection
    // completes in the listen backlog, so one thread can connect first and accept afterwards.
    SOCKET listener = ListenTcp("127.0.0.1", 0, 4);
    SOCKET client = ConnectLocal(BoundPort(listener));
    SOCKET accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {accepted, client};
}

bool SendBytes(SOCKET s, const Bytes& bytes)
{
    return SendAll(s, bytes.data(), bytes.size());
}

Bytes ReceiveBytes(SOCKET s, size_t n, uint32_t timeoutMs)
{
    Bytes data(n);
    size_t have = 0;
    // One deadline covers all the reads, so a peer that trickles bytes cannot stretch the wait. On
    // timeout, close or error the caller gets the shorter part that arrived.
    int64_t deadline = MonotonicMs() + timeoutMs;
    while (have < n) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0 || !WaitReadable(s, static_cast<uint32_t>(left)))
            break;
        long got = ReceiveSome(s, data.data() + have, n - have);
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    data.resize(have);
    return data;
}

bool ClosedWithoutData(SOCKET s, uint32_t timeoutMs)
{
    if (!WaitReadable(s, timeoutMs))
        return false;
    uint8_t byte;
    return ReceiveSome(s, &byte, 1) <= 0;
}

// Sends one byte per period from its own thread. That thread starts in the initialiser list, so
// the mutex, condition and stop flag must be constructed before thread_. The socket is not closed
// here and must outlive the sending.
Dripper::Dripper(SOCKET s, Bytes bytes, int periodMs)
    : thread_([this, s, bytes, periodMs] {
          for (size_t i = 0; i < bytes.size() && !stop_; ++i) {
              if (!SendBytes(s, Bytes{bytes[i]}))
                  break;
              std::unique_lock<std::mutex> hold(mutex_);
              wake_.wait_for(hold, std::chrono::milliseconds(periodMs), [this] { return stop_.load(); });
          }
      })
{
}

Dripper::~Dripper()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set under the mutex so that the change cannot fall between the thread's test of the flag
        // and its wait, where the wake-up would be lost and the join would last a whole period.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool mergeStderr)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of other children; a write end held elsewhere would keep
    // Collect from seeing the end of the output. dup2 clears the flag on descriptors 0 to 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The C locale everywhere, so that the relay's line prefix has one known form.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG", 4) != 0)
            environment.push_back(*e);
    environment.push_back("LC_ALL=C");
    // Pointers are taken only once environment is complete, as another push_back could move the
    // strings.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Both arrays are built before the fork: in a process with several threads, the forked child
    // should keep to async-signal-safe calls until exec, and allocating is not one.
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(mergeStderr ? out[1] : err[1], 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    outThread_ = std::thread(&ChildProcess::Collect, this, out[0], true);
    errThread_ = std::thread(&ChildProcess::Collect, this, err[0], false);
}

ChildProcess::~ChildProcess()
{
    // Kill before joining: the collecting threads end only when the write ends of their pipes are
    // closed.
    if (pid_ > 0 && WaitExit(0) == -1) {
        kill(pid_, SIGKILL);
        WaitExit(10000);
    }
    CloseInput();
    if (outThread_.joinable())
        outThread_.join();
    if (errThread_.joinable())
        errThread_.join();
}

void ChildProcess::Collect(int fd, bool isStdout)
{
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Locked only after the read returns, so a quiet child does not hold up Lines or Errors.
        std::lock_guard<std::mutex> hold(mutex_);
        (isStdout ? out_ : err_).append(buffer, static_cast<size_t>(got));
        changed_.notify_all();
    }
    ::close(fd);
}

void ChildProcess::Write(const std::string& text)
{
    if (input_ >= 0) {
        ssize_t written = ::write(input_, text.data(), text.size());
        (void)written;
    }
}

void ChildProcess::CloseInput()
{
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

int ChildProcess::WaitExit(uint32_t timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    int64_t deadline = MonotonicMs() + timeoutMs;
    while (!exited_) {
        // The child is tested before the deadline, so a timeout of 0 makes one check. exited_
        // keeps the result, since a process can be reaped only once and later calls must give the
        // same code.
        pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            break;
        }
        if (MonotonicMs() >= deadline)
            return -1;
        usleep(10000);
    }
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    return 128 + WTERMSIG(status_);
}

bool ChildProcess::Running()
{
    return WaitExit(0) == -1;
}

std::vector<std::string> ChildProcess::Lines()
{
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> lines;
    // Text after the last newline is left out until its line is complete. The buffer only grows,
    // so a line's index stays valid in later calls.
    size_t start = 0;
    for (size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out_.substr(start, end - start));
    return lines;
}

std::string ChildProcess::Output()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return out_;
}

std::string ChildProcess::Errors()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return err_;
}

int ChildProcess::WaitForLine(const std::string& text, uint32_t timeoutMs, size_t from)
{
    int64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        std::vector<std::string> lines = Lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        if (MonotonicMs() >= deadline)
            return -1;
        std::unique_lock<std::mutex> hold(mutex_);
        // Output may arrive between the scan above and this wait, and its notification is then
        // missed; the 50 ms cap bounds the delay.
        changed_.wait_for(hold, std::chrono::milliseconds(50));
    }
}

std::vector<std::string> RelayCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{FANRELAY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void ReceiveHeadAndOneTag(SOCKET viewer, const std::string& context)
{
    Bytes head = ReceiveBytes(viewer, flv::kStreamHeadBytes + flv::kTagHeaderBytes, 30000);
    ASSERT_EQ(head.size(), size_t{flv::kStreamHeadBytes + flv::kTagHeaderBytes}) << context;
    EXPECT_EQ(std::string(head.begin(), head.begin() + 3), "FLV");
    // The metadata's length is not known beforehand, so the header is read first and tells how
    // much must follow.
    size_t headBody = flv::DataSize(&head[flv::kStreamHeadBytes]) + flv::kPreviousTagSizeBytes;
    ASSERT_EQ(ReceiveBytes(viewer, headBody, 30000).size(), headBody) << context;
    Bytes tag = ReceiveBytes(viewer, flv::kTagHeaderBytes, 30000);
    ASSERT_EQ(tag.size(), size_t{flv::kTagHeaderBytes}) << context;
    size_t tagRest = flv::DataSize(tag.data()) + flv::kPreviousTagSizeBytes;
    ASSERT_EQ(ReceiveBytes(viewer, tagRest, 30000).size(), tagRest) << context;
}

void LaunchRelay(std::unique_ptr<ChildProcess>* relay, uint16_t* gatePort, uint16_t* viewerPort,
                 const std::vector<std::string>& extra)
{
    *gatePort = testkit::FreePort();
    do
        *viewerPort = testkit::FreePort();
    while (*viewerPort == *gatePort);
    std::vector<std::string> args{"-gate", std::to_string(*gatePort), "-port", std::to_string(*viewerPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    *relay = std::make_unique<ChildProcess>(RelayCommand(args));
    ASSERT_TRUE((*relay)->Started());
    ASSERT_NE((*relay)->WaitForLine("Press CTRL-C to stop."), -1) << (*relay)->Output() << (*relay)->Errors();
}

bool IsEventLine(const std::string& line, const std::string& text)
{
    // In the C locale the date is %x (MM/DD/YY) and the time %X (HH:MM:SS).
    const std::string form = "00/00/00 00:00:00 * ";
    if (line.size() < form.size() || line.substr(form.size()) != text)
        return false;
    for (size_t i = 0; i < form.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        // A 0 in the form stands for any digit, so "07/04/25 09:15:00 * Running..." passes; the
        // numbers' ranges are not checked.
        if (form[i] == '0' ? !digit : line[i] != form[i])
            return false;
    }
    return true;
}

FrameCount CountFrames(const std::string& listing)
{
    FrameCount count;
    // An empty prefix would match every line, so "-" holds the place until the media lines have
    // named the streams.
    std::string videoPrefix = "-", audioPrefix = "-";
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#media_type ", 0) == 0) {
            // "#media_type " is 12 characters long, so "#media_type 1: audio" gives index 1 and
            // prefix "1,". The comma keeps stream 1 from matching lines of stream 10.
            std::string index = line.substr(12, line.find(':') - 12);
            (line.find("video") != std::string::npos ? videoPrefix : audioPrefix) = index + ",";
        } else if (line.rfind(videoPrefix, 0) == 0) {
            ++count.video;
        } else if (line.rfind(audioPrefix, 0) == 0) {
            ++count.audio;
        }
    }
    return count;
}
