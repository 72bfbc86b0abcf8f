// FLV files for the reader's tests, written with the project's FLV layout, and the peers that serve
// them (the test servers are Python's http.server and pyftpdlib, started per test on loopback).
#pragma once

#include "flvformat.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace flvfixture {

struct Tag {
    uint8_t type;
    uint32_t time;  // all 32 bits: TimestampExtended is the top byte
    std::vector<uint8_t> body;
};

// A whole tag record: header, body, PreviousTagSize.
inline std::vector<uint8_t> Record(const Tag& tag)
{
    std::vector<uint8_t> out(flv::kTagHeaderBytes, 0);
    out[0] = tag.type;
    flv::SetDataSize(out.data(), uint32_t(tag.body.size()));
    flv::WriteTimestamp(out.data(), tag.time);
    out.insert(out.end(), tag.body.begin(), tag.body.end());
    uint8_t size[flv::kPreviousTagSizeBytes];
    flv::PutBigEndian32(size, uint32_t(flv::kTagHeaderBytes + tag.body.size()));
    out.insert(out.end(), size, size + sizeof size);
    return out;
}

// The file: header, PreviousTagSize0, then the tags (the first of them is the head's tag).
inline std::vector<uint8_t> File(const std::vector<Tag>& tags)
{
    std::vector<uint8_t> out(flv::kStreamHeadBytes, 0);
    out[0] = 'F';
    out[1] = 'L';
    out[2] = 'V';
    out[3] = flv::kVersion;
    out[flv::kFlagsOffset] = flv::kFlagAudio | flv::kFlagVideo;
    flv::PutBigEndian32(out.data() + 5, flv::kFileHeaderBytes);
    for (const Tag& tag : tags) {
        auto record = Record(tag);
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

inline std::vector<uint8_t> Body(size_t n, uint8_t seed)
{
    std::vector<uint8_t> body(n);
    for (size_t i = 0; i < n; ++i)
        body[i] = uint8_t(seed + i * 13);
    return body;
}

// A program started for a test that prints "PORT <n>" once it serves; killed with the object.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& argv)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        // Read the first line, bounded: a peer that does not come up fails the test, not hangs it.
        std::string line;
        pollfd wait{out[0], POLLIN, 0};
        char c;
        while (line.find('\n') == std::string::npos && poll(&wait, 1, 30000) == 1 && read(out[0], &c, 1) == 1)
            line.push_back(c);
        close(out[0]);
        if (line.rfind("PORT ", 0) == 0)
            port_ = std::atoi(line.c_str() + 5);
    }
    ~Peer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace flvfixture
