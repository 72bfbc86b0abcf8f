/*
 * Exercises a thread base class whose body polls for a stop, and a reentrant lock, by timing real
 * threads. Small subclasses supply bodies that wait, work, end by themselves or outlast their
 * owner's patience; each test starts one, signals it and checks what the wait reports: 0 for an
 * ended thread, 1 for a time-out. Time bounds sit far from the waits they judge, so a slow machine
 * does not change the verdict. The lock tests need a second thread, because the holder's own
 * attempts succeed.
 */
#include "platform/clock.h"
#include "testkit.h"
#include "thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <memory>

namespace {

// A body that waits in its pacing wait until stopped, counting its turns.
class Waiter : public CThread {
public:
    explicit Waiter(uint32_t pacingMs, uint32_t workMs = 0) : pacingMs_(pacingMs), workMs_(workMs) {}
    // Joins here, not in the base: once this destructor is done, the derived members and the Run
    // override are gone, and the body may still be using them.
    ~Waiter() override { StopAndJoin(); }
    std::atomic<int> turns{0};
    std::atomic<bool> waiting{false};

protected:
    void Run() override
    {
        for (;;) {
            if (workMs_)
                std::this_thread::sleep_for(std::chrono::milliseconds(workMs_));
            ++turns;
            waiting = true;
            // A stop leaves waiting at true, since the break skips the reset below.
            if (StopRequested(pacingMs_))
                break;
            waiting = false;
        }
    }

private:
    uint32_t pacingMs_;
    uint32_t workMs_;
};

class Quick : public CThread {
public:
    ~Quick() override { StopAndJoin(); }

protected:
    void Run() override { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

// Its body goes on reading the derived class's own buffer well after the stop, longer than the
// owner's wait.
class Lingering : public CThread {
public:
    ~Lingering() override { StopAndJoin(); }
    std::atomic<long> total{0};

protected:
    void Run() override
    {
        while (!StopRequested(1000)) {
        }
        // Outlasts the 20 ms the owner waits, so the buffer is read while the destructor is
        // already blocked in its join.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (uint8_t byte : buffer_)
            total += byte;
    }

private:
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(4096, 1);
};

// Never joins in its own destructor.
class Forgetful : public CThread {
protected:
    void Run() override { StopRequested(30000); }
};

}  // namespace

TEST(CThread, StopRequestEndsAWaitAtOnce)
{
    Waiter waiter(30000);
    ASSERT_EQ(waiter.Start(0), 1);
    ASSERT_TRUE(testkit::Eventually([&] { return waiter.waiting.load(); }));
    int64_t before = MonotonicMs();
    waiter.SignalStop();
    EXPECT_EQ(waiter.WaitFor(kThreadStopWaitMs), 0);
    // A wait that ignored the stop would last the full 30000 ms pacing and fail here.
    EXPECT_LT(MonotonicMs() - before, 10000);
    EXPECT_EQ(waiter.turns, 1);
}

TEST(CThread, StopDuringWorkIsSeenAtTheNextWait)
{
    // The stop at about 50 ms falls inside the first 200 ms of work. Even if the body starts late,
    // it counts one turn before its first check.
    Waiter waiter(0, 200);
    ASSERT_EQ(waiter.Start(0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiter.SignalStop();
    EXPECT_EQ(waiter.WaitFor(kThreadStopWaitMs), 0);
    EXPECT_EQ(waiter.turns, 1) << "the body finished its turn and left at its wait";
}

TEST(CThread, StopRequestedWithZeroReturnsAtOnce)
{
    class Probe : public CThread {
    public:
        // -1 marks a reading not yet taken, apart from the 0 or 1 that StopRequested gives.
        std::atomic<int> before{-1}, after{-1};
        CEvent go;
    protected:
        void Run() override
        {
            before = StopRequested(0);
            go.Wait(30000);
            after = StopRequested(0);
        }
    } probe;
    ASSERT_EQ(probe.Start(0), 1);
    ASSERT_TRUE(testkit::Eventually([&] { return probe.before != -1; }));
    // The stop comes before go is set, so the body's second reading cannot run ahead of it.
    probe.SignalStop();
    probe.go.Set();
    probe.WaitFor(kThreadStopWaitMs);
    EXPECT_EQ(probe.before, 0);
    EXPECT_EQ(probe.after, 1);
}

TEST(CThread, WaitForReturnsWhenTheThreadEnds)
{
    Quick quick;
    ASSERT_EQ(quick.Start(0), 1);
    int64_t before = MonotonicMs();
    EXPECT_EQ(quick.WaitFor(kThreadStopWaitMs), 0);
    EXPECT_LT(MonotonicMs() - before, 5000);
    // A time-out is told apart from an end.
    Waiter waiter(30000);
    waiter.Start(0);
    EXPECT_EQ(waiter.WaitFor(20), 1);
}

TEST(CThread, ABodyThatOutlivesItsOwnersWaitEndsBeforeTheDerivedMembersGo)
{
    // Under the address sanitizer a read of the freed buffer fails the run.
    auto lingering = std::make_unique<Lingering>();
    ASSERT_EQ(lingering->Start(0), 1);
    lingering->SignalStop();
    EXPECT_EQ(lingering->WaitFor(20), 1) << "the owner's wait runs out first";
    lingering.reset();
}

TEST(CThreadDeathTest, DestroyingAThreadThatStillRunsIsCaught)
{
    // Runs the death test in a freshly executed process instead of a bare fork, which suits code
    // that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Forgetful forgetful;
            forgetful.Start(0);
        },
        "still runs");
}

TEST(CThread, NeverStartedThreadStopsAtOnce)
{
    Quick quick;
    EXPECT_EQ(quick.SignalStop(), 0);
    EXPECT_EQ(quick.WaitFor(kThreadStopWaitMs), 0);
}

TEST(CMonitor, ReentrantAndNonWaitingAcrossThreads)
{
    CMonitor monitor;
    ASSERT_TRUE(monitor.Lock(0));
    EXPECT_TRUE(monitor.Lock(1)) << "the holder's attempt succeeds";
    EXPECT_TRUE(monitor.Lock(0));

    // Unlocks after a successful try, so a probe leaves the monitor as it found it; the join makes
    // the plain bool readable.
    auto tryFromOther = [&] {
        bool got = false;
        std::thread other([&] {
            got = monitor.Lock(1);
            if (got)
                monitor.Unlock();
        });
        other.join();
        return got;
    };

    EXPECT_FALSE(tryFromOther());
    monitor.Unlock();
    monitor.Unlock();
    EXPECT_FALSE(tryFromOther()) << "held once more: still not free";
    monitor.Unlock();
    EXPECT_TRUE(tryFromOther());
}

TEST(CMonitor, WaitingLockGetsItWhenFreed)
{
    CMonitor monitor;
    monitor.Lock(0);
    std::atomic<bool> got{false};
    std::thread other([&] {
        got = monitor.Lock(0);
        monitor.Unlock();
    });
    // Gives the other thread time to block. If it has not run yet, got is still false and the
    // check holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    monitor.Unlock();
    other.join();
    EXPECT_TRUE(got);
}
