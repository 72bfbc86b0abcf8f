// The TV tuner dialog against a tuner of the test's own: digit entry and its timer, scans in both
// directions, the stored channel, the frequencies.
#include "pagetest.h"
#include "tunerform.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTest>

#include <chrono>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

using pagetest::PageTest;
using pagetest::SetStored;
using pagetest::Stored;
using pagetest::WaitFor;

namespace {

// Stands in for the tuner hardware behind the dialog. Each tune attempt is recorded in `tuned_`,
// and the tests judge the dialog mostly by that list and by its own widgets. The GUI thread and
// the dialog's scan thread both reach this object, so the recorded state is read through the
// locking accessors.
class FakeTuner : public IAMTVTuner {
public:
    FakeTuner(int32_t minimum, int32_t maximum, std::set<int32_t> withSignal)
        : minimum_(minimum), maximum_(maximum), withSignal_(std::move(withSignal))
    {
    }

    // Records the channel before the outcome is decided, so a tune refused through `failPut_`
    // still shows up in `tuned_`, while `current_` and with it both frequencies stay on the last
    // channel that worked.
    int32_t put_Channel(int32_t channel, int32_t video, int32_t audio) override
    {
        std::lock_guard lock(mutex_);
        Enter();
        tuned_.push_back(channel);
        EXPECT_EQ(video, -1);
        EXPECT_EQ(audio, -1);
        threads_.insert(std::this_thread::get_id());
        int32_t result = failPut_ ? kTunerFailed : kTunerOk;
        if (!failPut_)
            current_ = channel;
        Leave();
        return result;
    }
    // Fills in both limits even when it reports failure, so a caller that ignored the result would
    // take over 1 and 125. The failed-range test relies on that to show that the dialog looks at
    // the result first.
    int32_t ChannelMinMax(int32_t* minimum, int32_t* maximum) override
    {
        *minimum = minimum_;
        *maximum = maximum_;
        return failRange_ ? kTunerFailed : kTunerOk;
    }
    // Only answers whether the given channel has a signal; it neither tunes nor writes to
    // `tuned_`. The channels the tests see during a scan therefore come from put_Channel alone.
    // The lock is held through the sleep, so Tuned() can wait about a millisecond here.
    int32_t AutoTune(int32_t channel, int32_t* found) override
    {
        std::lock_guard lock(mutex_);
        Enter();
        *found = withSignal_.count(channel) ? 1 : 0;
        // A tuner takes its time to look for a signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Leave();
        return kTunerOk;
    }
    // Derives the frequency from the last channel tuned successfully, at 8 MHz per channel: 40
    // gives 615250000 Hz and 42 gives 631250000 Hz. The product stays inside int32_t for the
    // ranges used here, which end at 125.
    int32_t get_VideoFrequency(int32_t* hz) override
    {
        std::lock_guard lock(mutex_);
        *hz = 615250000 + (current_ - 40) * 8000000;
        return kTunerOk;
    }
    int32_t get_AudioFrequency(int32_t* hz) override
    {
        std::lock_guard lock(mutex_);
        *hz = 621750000 + (current_ - 40) * 8000000;
        return kTunerOk;
    }

    // Returns a copy, so a test can look at the list while the scan thread goes on appending to
    // it.
    std::vector<int32_t> Tuned()
    {
        std::lock_guard lock(mutex_);
        return tuned_;
    }
    // Drops the tune made by AttachTuner so that a test sees only the scan. The thread ids stay,
    // which is why ThreadCount() still includes the thread that attached.
    void ClearTuned()
    {
        std::lock_guard lock(mutex_);
        tuned_.clear();
    }
    size_t ThreadCount()
    {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }
    bool Overlapped() const { return overlapped_; }
    void SetSignal(std::set<int32_t> withSignal)
    {
        std::lock_guard lock(mutex_);
        withSignal_ = std::move(withSignal);
    }

    // Both switches are read without the accessors' protection, so set them only while no scan is
    // running.
    bool failPut_ = false;
    bool failRange_ = false;

private:
    // Two calls at once would be a fault of the dialog: the mutex would hide it, so count entries.
    void Enter()
    {
        if (++inside_ > 1)
            overlapped_ = true;
    }
    void Leave() { --inside_; }

    std::mutex mutex_;
    int32_t minimum_;
    int32_t maximum_;
    std::set<int32_t> withSignal_;
    std::vector<int32_t> tuned_;
    // A set, so many calls from one thread count once.
    std::set<std::thread::id> threads_;
    // Starts at 40, the channel the frequency formulas are based on, so they give a defined value
    // before the first tune.
    int32_t current_ = 40;
    int inside_ = 0;
    bool overlapped_ = false;
};

class Tuner : public PageTest {
protected:
    void Press(TTunerForm& form, int digit) { form.Buttons[digit]->click(); }
};

TEST_F(Tuner, AttachTakesTheRangeAndTunesTheStoredChannel)
{
    SetStored({{"Channel", 42}});
    FakeTuner tuner(1, 125, {});
    TTunerForm form;
    form.AttachTuner(&tuner);
    EXPECT_EQ(form.Channel->minimum(), 1);
    EXPECT_EQ(form.Channel->maximum(), 125);
    EXPECT_EQ(tuner.Tuned(), std::vector<int32_t>{42});
    EXPECT_EQ(form.Position(), 42);
    EXPECT_EQ(form.windowTitle(), "TV - Settings");
}

TEST_F(Tuner, NoStoredChannelTunesNothingAndAFailedRangeKeepsTheOldOne)
{
    FakeTuner tuner(1, 125, {});
    tuner.failRange_ = true;
    TTunerForm form;
    int minimum = form.Channel->minimum(), maximum = form.Channel->maximum();
    form.AttachTuner(&tuner);
    // With no channel stored, attaching must not pick one of its own, such as the minimum.
    EXPECT_TRUE(tuner.Tuned().empty());
    EXPECT_EQ(form.Channel->minimum(), minimum);
    EXPECT_EQ(form.Channel->maximum(), maximum);
    form.AttachTuner(nullptr);
    // Detaching with a null pointer is allowed, and a tune without a tuner then reports 0, the
    // same result as a failed tune.
    EXPECT_EQ(form.TuneChannel(3), 0);
}

TEST_F(Tuner, FrequenciesAreShownInMegahertz)
{
    FakeTuner tuner(1, 125, {});
    TTunerForm form;
    form.AttachTuner(&tuner);
    form.TuneChannel(40);
    EXPECT_EQ(form.VideoFrq->text(), "  615.25 MHz");
    EXPECT_EQ(form.AudioFrq->text(), "  621.75 MHz");
}

TEST_F(Tuner, AFailingTuneLeavesPositionAndFrequencies)
{
    FakeTuner tuner(1, 125, {});
    TTunerForm form;
    form.AttachTuner(&tuner);
    form.TuneChannel(40);
    tuner.failPut_ = true;
    // The tuner has recorded 50 by now but refused it, so the dialog has to keep showing channel
    // 40 and its 615.25 MHz.
    EXPECT_EQ(form.TuneChannel(50), 0);
    EXPECT_EQ(form.Position(), 40);
    EXPECT_EQ(form.VideoFrq->text(), "  615.25 MHz");
}

TEST_F(Tuner, DigitsTuneAsTypedUntilTheNumberPassesTheMaximum)
{
    FakeTuner tuner(1, 125, {});
    TTunerForm form;
    form.AttachTuner(&tuner);
    Press(form, 4);
    EXPECT_TRUE(form.KeyTimer->isActive());
    EXPECT_EQ(form.KeyTimer->interval(), 3000);
    Press(form, 2);
    Press(form, 7);  // 427: above the maximum, nothing tuned
    // Each digit extends the number and tunes at once when the result is in range: 4, then 4 * 10
    // + 2 = 42. 427 is above 125, so the position stays at 42.
    EXPECT_EQ(tuner.Tuned(), (std::vector<int32_t>{4, 42}));
    EXPECT_EQ(form.Position(), 42);
    // Further digits keep the number out of range, however many come.
    for (int i = 0; i < 12; ++i)
        Press(form, 9);
    // Fifteen digits typed in all, far more than an int holds. A number that wrapped around could
    // land between 1 and 125 and tune by accident, which would show here as a third entry.
    EXPECT_EQ(tuner.Tuned().size(), 2u);
    // The entry ends 3 seconds after its first digit; the next digit starts a new number.
    ASSERT_TRUE(WaitFor([&] { return !form.KeyTimer->isActive(); }, 30000));
    EXPECT_EQ(form.TypedChannel(), 0);
    Press(form, 7);
    EXPECT_EQ(tuner.Tuned().back(), 7);
}

TEST_F(Tuner, AFirstDigitAboveTheMaximumStartsNoTimer)
{
    FakeTuner tuner(1, 5, {});
    TTunerForm form;
    form.AttachTuner(&tuner);
    Press(form, 9);
    // 9 is above the maximum of 5, so it is kept as typed but not tuned. With no timer running,
    // nothing ends the entry on its own, hence the two ways of clearing it below.
    EXPECT_TRUE(tuner.Tuned().empty());
    EXPECT_FALSE(form.KeyTimer->isActive());
    EXPECT_EQ(form.TypedChannel(), 9);
    // "C" clears the number; an arrow click does too, and tunes the new position.
    form.CancelBtn->click();
    EXPECT_EQ(form.TypedChannel(), 0);
    Press(form, 9);
    form.Channel->stepUp();
    EXPECT_EQ(form.TypedChannel(), 0);
    // Only the arrow step tuned; neither 9 did.
    EXPECT_EQ(tuner.Tuned().size(), 1u);
}

TEST_F(Tuner, ScanForwardWrapsAndStopsAtTheFirstSignal)
{
    FakeTuner tuner(1, 125, {3});
    SetStored({{"Channel", 125}});
    TTunerForm form;
    form.AttachTuner(&tuner);
    tuner.ClearTuned();
    form.fScan->click();
    ASSERT_TRUE(WaitFor([&] { return !form.ScanRunning(); }));
    // Starting from 125 the next channel up is past the maximum, so the scan goes on at 1. The
    // starting channel itself is not tuned again, and the scan ends on 3, the only channel with a
    // signal.
    EXPECT_EQ(tuner.Tuned(), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(form.Position(), 3);
}

TEST_F(Tuner, ScanBackwardWrapsToTheMaximum)
{
    FakeTuner tuner(1, 125, {123});
    SetStored({{"Channel", 1}});
    TTunerForm form;
    form.AttachTuner(&tuner);
    tuner.ClearTuned();
    form.bScan->click();
    ASSERT_TRUE(WaitFor([&] { return !form.ScanRunning(); }));
    // The mirror case: below the minimum of 1 the scan goes on at 125 and counts down to the
    // signal on 123.
    EXPECT_EQ(tuner.Tuned(), (std::vector<int32_t>{125, 124, 123}));
}

TEST_F(Tuner, TurningDuringAScanKeepsOneScanThreadAndIgnoresDigits)
{
    FakeTuner tuner(1, 125, {});
    // Starting at 60 leaves 65 channels before the forward scan would wrap. The step from 125 to 1
    // would also look like a lower channel and pass for a turn below.
    SetStored({{"Channel", 60}});
    TTunerForm form;
    form.AttachTuner(&tuner);
    tuner.ClearTuned();
    form.fScan->click();
    ASSERT_TRUE(WaitFor([&] { return tuner.Tuned().size() >= 5; }));
    form.bScan->click();
    EXPECT_TRUE(form.ScanRunning());
    Press(form, 1);  // ignored while scanning
    EXPECT_EQ(form.TypedChannel(), 0);
    // The scan turns back: some later channel is lower than the one before it.
    ASSERT_TRUE(WaitFor([&] {
        // One copy for the whole condition, since the scan thread may append between two calls and
        // the size would then belong to a different list than the elements.
        std::vector<int32_t> tuned = tuner.Tuned();
        return tuned.size() >= 3 && tuned[tuned.size() - 1] < tuned[tuned.size() - 2];
    }));
    // A tuner that finds nothing keeps the scan going until "C".
    form.CancelBtn->click();
    ASSERT_TRUE(WaitFor([&] { return !form.ScanRunning(); }));
    EXPECT_EQ(tuner.ThreadCount(), 2u);  // the GUI thread for the attach, one scan thread
    EXPECT_FALSE(tuner.Overlapped());
}

TEST_F(Tuner, ClosingStopsTheScanAndStoresTheChannel)
{
    FakeTuner tuner(1, 125, {});
    SetStored({{"Channel", 10}});
    TTunerForm form;
    form.AttachTuner(&tuner);
    form.show();
    form.fScan->click();
    // The first entry is the stored 10 from the attach, so four entries mean the scan has moved on
    // by at least three channels.
    ASSERT_TRUE(WaitFor([&] { return tuner.Tuned().size() >= 4; }));
    form.close();
    // Checked without waiting: close() has to return with the scan already ended, because the fake
    // tuner and the form are destroyed soon after.
    EXPECT_FALSE(form.ScanRunning());
    size_t tunedAtClose = tuner.Tuned().size();
    EXPECT_EQ(Stored("Channel").toInt(), form.Position());
    // Shows that the stored value is where the scan had got to and not the channel it started
    // from.
    EXPECT_NE(form.Position(), 10);
    // Whatever the scan thread had handed to this thread is served: nothing of it tunes any more.
    QCoreApplication::processEvents();
    EXPECT_EQ(tuner.Tuned().size(), tunedAtClose);
    EXPECT_FALSE(tuner.Overlapped());
}

TEST_F(Tuner, ModalDialogClosedWhileScanning)
{
    FakeTuner tuner(1, 30, {});
    TTunerForm form;
    form.AttachTuner(&tuner);
    // exec() blocks until the dialog ends, so the click is queued here and delivered by the event
    // loop that exec() runs.
    QTimer::singleShot(0, &form, [&] { form.fScan->click(); });
    // Closed once the scan is under way.
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, &form, [&] {
        // Nothing is stored, so the attach tuned nothing and all three entries belong to the scan.
        // The timer is stopped before reject() so that a further tick cannot reject the dialog a
        // second time.
        if (tuner.Tuned().size() >= 3) {
            closer.stop();
            form.reject();
        }
    });
    closer.start();
    form.exec();
    EXPECT_GE(tuner.Tuned().size(), 3u);
    EXPECT_FALSE(form.ScanRunning());
    // Leaving through reject() has to stop the scan and store the channel just as close() does.
    EXPECT_EQ(Stored("Channel").toInt(), form.Position());
}

}  // namespace
