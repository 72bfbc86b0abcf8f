/*
 * Runs turns on a thread until a stop is requested, which also cuts the current wait short, or
 * Turn returns false.
 */
#include "pacedworker.h"

uint32_t FramePeriodMs(const StreamParams* params)
{
    int32_t rate = params->frameRate;
    return rate >= 1 ? static_cast<uint32_t>(1000 / rate) : 1000;
}

void CPacedWorker::Stop()
{
    SignalStop();
    WaitFor(kThreadStopWaitMs);
}

void CPacedWorker::Run()
{
    Begin();
    while (!StopRequested(NextWaitMs())) {
        if (!Turn())
            return;
    }
}
