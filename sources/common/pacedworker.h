// The worker thread of the sources that deliver on their own clock (picture, screen, FLV file): one
// turn after each pacing wait, the wait being the thread's stop wait, so a stop ends it at once.
#pragma once

#include "streamparams.h"
#include "thread.h"

#include <cstdint>

// 1000 / frameRate whole milliseconds, read from the record each turn. A rate below 1 (a record the
// program did not fill) paces at one frame a second instead of dividing by zero.
uint32_t FramePeriodMs(const StreamParams* params);

class CPacedWorker : public CThread {
public:
    // Signals the stop and waits for the thread (kThreadStopWaitMs); a thread that was never started
    // counts as ended. Each derived destructor still joins (StopAndJoin) a thread that outlived the
    // wait.
    void Stop();

protected:
    // Runs once on the thread before the first wait.
    virtual void Begin() {}
    // The wait before the next turn, in milliseconds; the first turn waits too.
    virtual uint32_t NextWaitMs() = 0;
    // One turn; false ends the thread.
    virtual bool Turn() = 0;

    void Run() override;
};
