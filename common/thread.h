// Worker-thread base and the re-entrant lock shared by the engine, the relay and the plug-ins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A manual-reset event: once set it stays set until Reset.
class CEvent {
public:
    void Set();
    void Reset();
    bool IsSet();
    // Waits up to ms milliseconds; true when the event is set.
    bool Wait(uint32_t ms);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// How long an owner waits for a worker to end after asking it to stop.
constexpr uint32_t kThreadStopWaitMs = 30000;

class CThread {
public:
    CThread() = default;
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;
    // Only checks that the thread is gone: by the time this runs, the members of a derived class are
    // already destroyed, so a body still running here would read freed memory. A class that starts
    // its thread calls StopAndJoin first in its own destructor.
    virtual ~CThread();

    // Starts the body; 1 when the thread runs, 0 when it could not be created.
    int Start(int priority);
    int SignalStop();
    // Waits until the body has returned or ms have passed; 0 when it ended, 1 on time-out.
    int WaitFor(uint32_t ms);
    // The body's pacing wait: true as soon as a stop was requested.
    bool StopRequested(uint32_t ms);

    static uint32_t ThreadProc(CThread* self);

    uint64_t threadId = 0;

protected:
    virtual void Run() = 0;
    // Signals the stop and waits until the body has returned, however long that takes (a body that
    // outlived its owner's WaitFor must still not run on members being destroyed). A body blocked
    // outside its stop wait must have been woken first (shutting down its socket, for instance).
    void StopAndJoin();

private:
    std::thread thread_;
    CEvent* stopEvent_ = nullptr;
    CEvent finished_;
};

class CMonitor {
public:
    CMonitor() = default;
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;
    virtual ~CMonitor() = default;

    // tryOnly non-zero: one attempt that does not wait (true also when this thread holds it).
    bool Lock(int tryOnly = 0);
    void Unlock();

private:
    std::recursive_mutex section_;
};

// Holds a CMonitor for one scope.
class CMonitorLock {
public:
    explicit CMonitorLock(CMonitor& monitor) : monitor_(monitor) { monitor_.Lock(0); }
    ~CMonitorLock() { monitor_.Unlock(); }
    CMonitorLock(const CMonitorLock&) = delete;
    CMonitorLock& operator=(const CMonitorLock&) = delete;

private:
    CMonitor& monitor_;
};
