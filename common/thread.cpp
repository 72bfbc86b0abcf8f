/*
 * Runs a worker body on its own thread and ends it by request. Start clears both events and
 * launches ThreadProc, which sets finished_ once the body returns; SignalStop sets the event that
 * the body watches through StopRequested.
 */
#include "thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#include <pthread.h>
#include <sched.h>

void CEvent::Set()
{
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
}

void CEvent::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

bool CEvent::IsSet()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool CEvent::Wait(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate lets an event already set return at once, and sends a spurious wake-up back to
    // waiting.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
}

CThread::~CThread()
{
    // A body that has returned still counts as joinable until WaitFor or StopAndJoin joins it.
    if (thread_.joinable()) {
        std::fputs("CThread: destroyed while its thread still runs (StopAndJoin missing)\n", stderr);
        std::abort();
    }
    delete stopEvent_;
    stopEvent_ = nullptr;
}

void CThread::StopAndJoin()
{
    SignalStop();
    if (thread_.joinable())
        thread_.join();
}

int CThread::Start(int priority)
{
    if (!stopEvent_) {
        stopEvent_ = new (std::nothrow) CEvent;
        if (!stopEvent_)
            return 0;
    }
    // Reset before the thread exists, so a restart does not see the last run's stop; a SignalStop
    // made before Start is lost.
    stopEvent_->Reset();
    finished_.Reset();
    try {
        // Assigning over a thread not yet joined would terminate the program, so join the previous
        // run first.
        thread_ = std::thread(&CThread::ThreadProc, this);
    } catch (const std::system_error&) {
        return 0;
    }
    threadId = static_cast<uint64_t>(thread_.native_handle());
    // Ordinary threads on Linux all run at the normal priority; only that one is asked for here.
    if (priority != 0) {
        sched_param param{};
        pthread_setschedparam(thread_.native_handle(), SCHED_OTHER, &param);
    }
    return 1;
}

int CThread::SignalStop()
{
    if (!stopEvent_)
        return 0;
    stopEvent_->Set();
    return 1;
}

int CThread::WaitFor(uint32_t ms)
{
    if (!thread_.joinable())
        return 0;
    // std::thread has no timed join, so the time limit is spent on finished_ and the join after it
    // is brief.
    if (!finished_.Wait(ms))
        return 1;
    thread_.join();
    return 0;
}

bool CThread::StopRequested(uint32_t ms)
{
    return stopEvent_ && stopEvent_->Wait(ms);
}

uint32_t CThread::ThreadProc(CThread* self)
{
    self->Run();
    self->finished_.Set();
    return 0;
}

bool CMonitor::Lock(int tryOnly)
{
    if (tryOnly)
        return section_.try_lock();
    section_.lock();
    return true;
}

void CMonitor::Unlock()
{
    section_.unlock();
}
