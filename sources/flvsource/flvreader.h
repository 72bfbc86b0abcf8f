// The FLV file source's readers: the file's head once, then one tag at a time, into the buffers the
// engine relays from (CFlvFile). CLocalFile reads a path, CRemoteFile an http, https or ftp address.
#pragma once

#include "flvfile.h"
#include "localinput.h"
#include "streamparams.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef void CURL;
typedef void CURLM;

// How long an open, on the program's window thread, may wait for the source's head (the file
// header and the first tag) before it gives up: a local file (a FIFO whose writer does not write, a
// network file system that does not answer) and an address (connecting, redirects, the answer).
constexpr int64_t kLocalOpenWaitMs = 1000;
constexpr int64_t kRemoteOpenWaitMs = 10000;

// True when name starts with one of the schemes the remote reader serves, written exactly so (a
// scheme in capitals is part of a local path).
bool IsRemoteName(const char16_t* name);

class CLocalFile : public CFlvFile {
public:
    explicit CLocalFile(StreamParams* record) : params(record) {}
    ~CLocalFile() override;

    int Open(const char16_t* name) override;
    int ReadTag() override;
    void Close() override;
    int ReadHeader() override;

    // Ends a read that waits for the file, from another thread: that read and every later one fail.
    void Abort();

    std::unique_ptr<CLocalInput> file;  // the open file, null when closed
    StreamParams* params;

private:
    // Reads n bytes into to, by the open's deadline while it runs; false when they are not all
    // there. The errno of a failure (the open's, a read's, the deadline's) is then in lastError_;
    // 0 when the file ended first.
    bool Read(uint8_t* to, size_t n);

    bool refused_ = false;  // the open found no FLV file: nothing is read from it as tags
    int64_t deadline_ = CLocalInput::kNoDeadline;
    int lastError_ = 0;
};

class CRemoteFile : public CFlvFile {
public:
    explicit CRemoteFile(StreamParams* record) : params(record) {}
    ~CRemoteFile() override;

    int Open(const char16_t* name) override;
    int ReadTag() override;
    void Close() override;
    int ReadHeader() override;

    // Ends a read that waits on the network, from another thread: that read and every later one
    // fail at once. The handles stay until Close.
    void Abort();

    StreamParams* params;
    CURLM* internetHandle = nullptr;  // the transfer session
    CURL* urlHandle = nullptr;        // the transfer of the address
    uint32_t bytesRead = 0;           // bytes of the last read
    // Certificates to trust in place of the system's; empty: the system's store.
    std::string caFile;

private:
    // Reads up to n bytes into to: n unless the data ended first; -1 when the transfer failed
    // (its code in failure_).
    long Read(uint8_t* to, size_t n);
    // Starts (or starts again) the transfer; false when it could not be set up.
    bool Begin();
    // Waits until the answer's head is in (a first body byte, or the end); false when it failed.
    bool AwaitAnswer();
    // Moves the transfer on, waiting up to waitMs for the network; false once it has ended.
    bool Pump(int waitMs);
    bool AskCredentials(long status);
    // Ends the transfer: a failed open leaves no address to read tags from.
    void ForgetAddress();
    // The network wait of one turn: up to the open's deadline when it runs.
    int WaitMs();
    // True (the failure set) once the open's deadline has passed.
    bool PastDeadline();
    void Report(int kind, intptr_t value);
    static size_t OnData(char* data, size_t size, size_t count, void* self);

    std::string url_;
    bool isFtp_ = false;
    bool refused_ = false;        // the open failed after the transfer began: nothing is relayed
    std::atomic<bool> aborted_{false};
    static constexpr int64_t kNoDeadline = -1;
    int64_t deadline_ = kNoDeadline;  // monotonic ms by which the open must have its head

    // Bytes that came beyond what a read asked for, from pendingStart_ on.
    std::vector<uint8_t> pending_;
    size_t pendingStart_ = 0;
    // The read in progress: data lands here first.
    uint8_t* target_ = nullptr;
    size_t targetWanted_ = 0;
    size_t targetFilled_ = 0;
    bool paused_ = false;
    bool answered_ = false;       // a first body byte came
    bool done_ = false;           // the transfer has ended
    int failure_ = 0;             // its result code when it ended badly
};
