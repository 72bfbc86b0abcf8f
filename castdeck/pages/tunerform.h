// The TV tuner dialog: channel by arrows, typed digits or a scan for the next channel with a signal,
// and the channel's carrier frequencies. The scan runs on a thread of its own that makes only the
// tuner calls; everything that touches a control runs on the GUI thread.
#pragma once

#include "tuner.h"

#include <QDialog>

#include <atomic>
#include <cstdint>
#include <thread>

class QEventLoop;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;

class TTunerForm : public QDialog {
    Q_OBJECT
public:
    explicit TTunerForm(QWidget* parent = nullptr);
    ~TTunerForm() override;

    static constexpr int kKeyTimeoutMs = 3000;

    // Keeps the tuner (not owned), takes its channel range and tunes the stored channel.
    void AttachTuner(IAMTVTuner* tuner);
    // Tunes channel c, shows it and its frequencies; 1 when a signal was found.
    int TuneChannel(int channel);
    int ShowFrequencies();
    void Scan(int step);
    void StartScan(int step);
    void StopScan();
    bool ScanRunning() const;
    void SaveChannel();
    void LoadChannel();

    // The channel shown (the up-down's position).
    int Position() const;
    int TypedChannel() const { return typedChannel; }

    QPushButton* Buttons[10] = {};  // Button10 ("0") .. Button9 by digit
    QPushButton* CancelBtn = nullptr;
    QSpinBox* Channel = nullptr;     // the up-down with its ChannelNo box
    QPushButton* bScan = nullptr;
    QPushButton* fScan = nullptr;
    QLineEdit* VideoFrq = nullptr;
    QLineEdit* AudioFrq = nullptr;
    QTimer* KeyTimer = nullptr;

public slots:
    void ChannelClick();
    void OnKey();
    void KeyTimerTimer();
    void fScanClick();
    void bScanClick();
    void CancelBtnClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

private:
    void ScanLoop();
    // Runs a control step on the GUI thread and waits for it.
    template <typename F>
    void OnGuiThread(F&& step);
    // Stops the scan and waits for its thread, serving its hand-overs meanwhile.
    void EndScan();
    void Closing();

    int32_t lastResult = 0;
    int32_t channelMin = 0;
    int32_t channelMax = 0;
    int32_t signalFound = 0;
    int32_t typedChannel = 0;
    IAMTVTuner* tuner = nullptr;
    std::atomic<int32_t> scanStopped{0};
    std::thread scanThread;
    std::atomic<bool> scanRunning{false};
    std::atomic<int32_t> scanStep{1};
    bool closing_ = false;
    // The loop EndScan serves hand-overs in; the scan thread ends it as its last act. GUI thread only.
    QEventLoop* ending_ = nullptr;
};
