/*
 * Runs the small control window of a TV tuner. Channels are chosen by arrows, typed digits or a
 * scan, and all three end in TuneChannel, which sets the channel, shows it with its frequencies
 * and asks the tuner for a signal. A scan calls TuneChannel on its own thread, so its widget
 * access goes through OnGuiThread. While a scan runs, digits and arrows tune nothing. Closing goes
 * through done(), which ends the scan before it saves the channel.
 */
#include "tunerform.h"

#include "settingsaccess.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

constexpr int kBorder = 8;
constexpr int kClientWidth = 144;
constexpr int kClientHeight = 96;
// The up-down's range until a tuner gives its own.
constexpr int kDefaultMin = 0;
constexpr int kDefaultMax = 100;

// The channel up-down: reports the user's arrow clicks, not the positions the dialog sets itself.
class ChannelUpDown : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    std::function<void()> clicked;

    // setValue() does not pass through here, so TuneChannel can show a channel without starting
    // another tuning. The base call comes first, because ChannelClick reads the new value.
    void stepBy(int steps) override
    {
        QSpinBox::stepBy(steps);
        if (clicked)
            clicked();
    }
};

// Turns hertz into megahertz, padded to eight places so that short numbers line up: 471250000
// becomes "  471.25 MHz".
QString Megahertz(int32_t hz)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%8.2f MHz", double(hz) * 0.000001);
    return QString::fromLatin1(text);
}

QLineEdit* MakeReadOnly(QWidget* parent, const char* name, const char* hint, QRect place)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    edit->setFocusPolicy(Qt::NoFocus);
    edit->setAlignment(Qt::AlignCenter);
    edit->setToolTip(QString::fromUtf8(hint));
    // Places are given without the border, which is added here: (0, 49) becomes (8, 57).
    edit->setGeometry(place.translated(kBorder, kBorder));
    return edit;
}

}  // namespace

TTunerForm::TTunerForm(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint)
{
    setObjectName("TunerForm");
    setWindowTitle("TV - Settings");
    setFixedSize(kClientWidth + 2 * kBorder, kClientHeight + 2 * kBorder);

    // Digits 1 2 3 / 4 5 6 / 7 8 9 in a 3 x 3 grid, "0" and "C" below.
    for (int digit = 1; digit <= 9; ++digit) {
        // Digit 6, for example, lands in column 2 of row 1.
        int column = (digit - 1) % 3;
        int row = (digit - 1) / 3;
        auto* button = new QPushButton(QString::number(digit), this);
        button->setObjectName(QStringLiteral("Button%1").arg(digit));
        button->setGeometry(kBorder + 72 + 24 * column, kBorder + 24 * row, 24, 24);
        Buttons[digit] = button;
    }
    Buttons[0] = new QPushButton("0", this);
    Buttons[0]->setObjectName("Button10");
    Buttons[0]->setGeometry(kBorder + 72, kBorder + 72, 48, 24);
    for (int digit = 0; digit <= 9; ++digit) {
        // OnKey serves all ten buttons and learns the digit from this property; the object name
        // would not do, as "0" is Button10.
        Buttons[digit]->setProperty("Tag", digit);
        Buttons[digit]->setAutoDefault(false);
        connect(Buttons[digit], &QPushButton::clicked, this, &TTunerForm::OnKey);
    }
    CancelBtn = new QPushButton("C", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setToolTip("cancel");
    CancelBtn->setAutoDefault(false);
    CancelBtn->setGeometry(kBorder + 120, kBorder + 72, 24, 24);
    connect(CancelBtn, &QPushButton::clicked, this, &TTunerForm::CancelBtnClick);

    auto* upDown = new ChannelUpDown(this);
    upDown->setObjectName("Channel");
    upDown->setRange(kDefaultMin, kDefaultMax);
    upDown->setValue(0);
    upDown->setAlignment(Qt::AlignCenter);
    upDown->setToolTip("channel up/down");
    upDown->setGeometry(kBorder, kBorder + 1, 64, 21);
    upDown->clicked = [this] { ChannelClick(); };
    // The number beside the arrows only shows the position.
    if (auto* number = upDown->findChild<QLineEdit*>()) {
        number->setObjectName("ChannelNo");
        number->setReadOnly(true);
        number->setToolTip("channel number");
    }
    Channel = upDown;

    bScan = new QPushButton("<<", this);
    bScan->setObjectName("bScan");
    bScan->setToolTip("scan backward");
    bScan->setAutoDefault(false);
    bScan->setGeometry(kBorder, kBorder + 25, 32, 21);
    fScan = new QPushButton(">>", this);
    fScan->setObjectName("fScan");
    fScan->setToolTip("scan forward");
    fScan->setAutoDefault(false);
    fScan->setGeometry(kBorder + 32, kBorder + 25, 32, 21);
    connect(bScan, &QPushButton::clicked, this, &TTunerForm::bScanClick);
    connect(fScan, &QPushButton::clicked, this, &TTunerForm::fScanClick);

    VideoFrq = MakeReadOnly(this, "VideoFrq", "video frequency", QRect(0, 49, 64, 21));
    AudioFrq = MakeReadOnly(this, "AudioFrq", "audio frequency", QRect(0, 73, 64, 21));

    KeyTimer = new QTimer(this);
    KeyTimer->setObjectName("KeyTimer");
    KeyTimer->setInterval(kKeyTimeoutMs);
    connect(KeyTimer, &QTimer::timeout, this, &TTunerForm::KeyTimerTimer);
}

// The scan thread uses this object and its widgets, and destroying a std::thread that is still
// joinable ends the program, so the scan must be over first.
TTunerForm::~TTunerForm() { EndScan(); }

// Runs the step on the dialog's thread and returns when it is done, so a step may capture the
// caller's locals by reference. On the dialog's own thread it is called directly, because a
// blocking queued call to the same thread would deadlock.
template <typename F>
void TTunerForm::OnGuiThread(F&& step)
{
    if (QThread::currentThread() == thread())
        step();
    else
        QMetaObject::invokeMethod(this, std::forward<F>(step), Qt::BlockingQueuedConnection);
}

int TTunerForm::Position() const { return Channel->value(); }

bool TTunerForm::ScanRunning() const { return scanRunning.load(); }

void TTunerForm::AttachTuner(IAMTVTuner* attached)
{
    tuner = attached;
    if (!tuner)
        return;
    lastResult = tuner->ChannelMinMax(&channelMin, &channelMax);
    if (lastResult >= 0)
        Channel->setRange(int16_t(channelMin), int16_t(channelMax));
    LoadChannel();
}

// Returns 1 only when the channel was set, AutoTune succeeded and a signal was found. ScanLoop
// takes that 1 as its sign to stop.
int TTunerForm::TuneChannel(int channel)
{
    if (!tuner)
        return 0;
    lastResult = tuner->put_Channel(channel, -1, -1);
    if (lastResult < 0)
        return 0;
    OnGuiThread([this, channel] { Channel->setValue(channel); });
    ShowFrequencies();
    lastResult = tuner->AutoTune(channel, &signalFound);
    return lastResult >= 0 && signalFound != 0 ? 1 : 0;
}

int TTunerForm::ShowFrequencies()
{
    if (!tuner)
        return 0;
    // Both start at 0, so a frequency the tuner does not fill in is shown as 0.00 MHz. Only the
    // video result decides the return value.
    int32_t audio = 0;
    int32_t video = 0;
    tuner->get_AudioFrequency(&audio);
    lastResult = tuner->get_VideoFrequency(&video);
    OnGuiThread([this, audio, video] {
        AudioFrq->setText(Megahertz(audio));
        VideoFrq->setText(Megahertz(video));
    });
    return lastResult >= 0 ? 1 : 0;
}

void TTunerForm::ChannelClick()
{
    if (ScanRunning())
        return;
    KeyTimerTimer();
    TuneChannel(Channel->value());
}

void TTunerForm::OnKey()
{
    if (ScanRunning())
        return;
    int digit = sender() ? sender()->property("Tag").toInt() : 0;
    // A number already past the maximum stays so: it tunes nothing until the entry ends, and it
    // cannot grow beyond what an int holds.
    if (typedChannel > Channel->maximum())
        return;
    typedChannel = typedChannel * 10 + digit;
    if (typedChannel > Channel->maximum())
        return;
    // Every digit tunes at once: with a maximum of 125, the keys 1, 2, 5 tune 1, 12 and 125. The
    // timer is not restarted by later digits, so the time for an entry runs from its first tuned
    // digit.
    TuneChannel(typedChannel);
    if (!KeyTimer->isActive())
        KeyTimer->start();
}

void TTunerForm::KeyTimerTimer()
{
    KeyTimer->stop();
    typedChannel = 0;
}

void TTunerForm::fScanClick() { Scan(1); }

void TTunerForm::bScanClick() { Scan(-1); }

void TTunerForm::Scan(int step) { StartScan(step); }

void TTunerForm::StartScan(int step)
{
    // Stored before the test, so a click during a scan changes the direction of the scan already
    // running.
    scanStep = step;
    if (ScanRunning() || closing_)
        return;
    KeyTimerTimer();
    scanStopped = 0;
    // Assigning to a std::thread that is still joinable would end the program, so the finished one
    // is joined first.
    if (scanThread.joinable())
        scanThread.join();  // a scan that ended by itself
    // Set before the thread exists, so ScanRunning() is already true when this method returns.
    scanRunning = true;
    scanThread = std::thread([this] {
        ScanLoop();
        // Cleared before the quit is posted, so that the loop in EndScan finds the scan over when
        // it wakes.
        scanRunning = false;
        // Dropped by Qt when the dialog has gone by the time it would run.
        QMetaObject::invokeMethod(this, [this] {
            if (ending_)
                ending_->quit();
        }, Qt::QueuedConnection);
    });
}

// Only raises the flag; the scan still finishes the turn it is in. EndScan is the call that waits.
void TTunerForm::StopScan() { scanStopped = 1; }

void TTunerForm::ScanLoop()
{
    while (!scanStopped) {
        int position = 0, minimum = 0, maximum = 0;
        OnGuiThread([&] {
            position = Channel->value();
            minimum = Channel->minimum();
            maximum = Channel->maximum();
        });
        // The scan wraps at both ends: with a range of 1..125, a step up from 125 gives 1 and a
        // step down from 1 gives 125.
        int next = position + scanStep;
        if (next < minimum)
            next = maximum;
        else if (next > maximum)
            next = minimum;
        if (TuneChannel(next) == 1)
            break;
    }
}

void TTunerForm::CancelBtnClick()
{
    KeyTimerTimer();
    StopScan();
}

// Stops the scan and waits for its thread. Joining at once could deadlock, with the scan waiting
// in OnGuiThread for this thread and this thread waiting for the scan.
void TTunerForm::EndScan()
{
    StopScan();
    // The scan's last turn may still hand a step to this thread: serve those until it ends.
    QEventLoop loop;
    ending_ = &loop;
    while (ScanRunning())  // a quit left over from an earlier scan may end one turn early
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    ending_ = nullptr;
    if (scanThread.joinable())
        scanThread.join();
}

void TTunerForm::Closing()
{
    // EndScan runs an event loop, and this flag keeps StartScan from beginning a new scan
    // meanwhile. The channel is saved only after the scan has ended, when it no longer changes.
    closing_ = true;
    StopScan();
    KeyTimerTimer();
    EndScan();
    SaveChannel();
    closing_ = false;
}

void TTunerForm::done(int result)
{
    Closing();
    QDialog::done(result);
}

void TTunerForm::closeEvent(QCloseEvent* event)
{
    // The close box: close through done() so that the scan ends and the channel is saved once.
    event->ignore();
    reject();
}

void TTunerForm::SaveChannel()
{
    CSettingsAccess store;
    store.WriteInt("Channel", Channel->value());
}

void TTunerForm::LoadChannel()
{
    int32_t channel = 0;
    {
        CSettingsAccess store;
        if (!store.ReadInt("Channel", channel))
            return;
    }
    // The box limits the stored channel to its range, and the limited value is what gets tuned:
    // 200 with a maximum of 125 tunes 125.
    Channel->setValue(channel);
    TuneChannel(Channel->value());
}
