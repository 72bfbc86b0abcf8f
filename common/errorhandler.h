// The status-line reporter: created by the host for each stream, used by every plug-in.
#pragma once

#include <cstdint>
#include <mutex>

struct StreamParams;

// Sets the status line's text. The host copies the text and shows it on its own GUI thread later:
// it must never wait for that thread, since the GUI thread may be joining the reporting worker.
using StatusTarget = void (*)(void* context, const char16_t* text);

class CErrorHandler {
public:
    enum Kind { kText = 0, kSystemError = 1, kInternetError = 2 };
    static constexpr int kTextUnits = 160;

    CErrorHandler(StatusTarget target, void* context);
    virtual ~CErrorHandler() = default;

    // kind 0: value is the address of a zero-terminated UTF-16 text; 1: an errno value (negative:
    // a name-lookup error); 2: a transfer library error code. Other kinds show nothing.
    void Report(int kind, intptr_t value);
    void ReportSystemError(int code);
    void ReportInternetError(int code);

    StatusTarget target;
    void* targetContext;
    char16_t text[kTextUnits];

private:
    void Show(const char16_t* shown);
    void ShowFetched(const char* message);
    std::mutex textLock_;  // kinds 1 and 2 share text
};

// The forwarders every reporting class uses: silent without a reporter, and for the engine's sinks
// also silent once the stop has begun (status 888).
void ForwardReport(const StreamParams* params, int kind, intptr_t value);
void ForwardSinkReport(const StreamParams* params, int kind, intptr_t value);
