// The program's one main window: the wizard's banner and pages, the Controls page, the stream's
// start and stop, the status line and the settings.
#pragma once

#include "launcher.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TAboutFrm;
class TAudioFrm;
class TLogoFrm;
class TNetFrm;
class TPullFrm;
class TPushFrm;
class TStreamFrm;
class TTunerForm;
class TVideoFrm;

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    static constexpr int kPages = 9;
    static constexpr int kControlsPage = 8;

    void HideAllPages();
    void PlaceFrame(QFrame* frame);
    void ShowPage(int page);
    void EnableSettings(bool enabled);
    void StartStreaming();
    void StopStreaming();
    void LoadSettings();
    void SaveSettings();
    void LoadMainSettings();
    void SaveMainSettings();
    void UpdateRunKey();

    // The timer's text for a second count: hours modulo 24, minutes, seconds.
    static QString TimeText(uint32_t seconds);
    // The frame of a page (Bord for page 8).
    QWidget* PageFrame(int page) const;
    bool IsRunning() const { return runningFlag != 0; }
    // The TV dialog the TV button shows; created by the program's entry.
    void SetTunerForm(TTunerForm* form) { tunerForm = form; }

    int currentPage = 0;
    CStreamLauncher stream;
    // 0 idle, 1 streaming (the Start/Stop button's state).
    int runningFlag = 0;
    // Seconds since the last start.
    uint32_t secondCount = 0;

    QFrame* Banner = nullptr;
    QLabel* CtxImage = nullptr;
    QLabel* Title = nullptr;
    QLabel* Description = nullptr;
    QLabel* Image1 = nullptr;

    TAboutFrm* AboutFrame = nullptr;
    TNetFrm* NetFrame = nullptr;
    TPullFrm* PullFrame = nullptr;
    TPushFrm* PushFrame = nullptr;
    TStreamFrm* StmFrame = nullptr;
    TVideoFrm* VidFrame = nullptr;
    TAudioFrm* AudFrame = nullptr;
    TLogoFrm* LogoFrame = nullptr;

    QFrame* Bord = nullptr;
    QWidget* Renderer = nullptr;
    QLabel* Mira = nullptr;
    QFrame* ToolBar = nullptr;
    QPushButton* StartBtn = nullptr;
    QPushButton* VideoBtn = nullptr;
    QPushButton* AudioBtn = nullptr;
    QPushButton* TvBtn = nullptr;
    QPushButton* PlayerBtn = nullptr;
    QCheckBox* Autostart = nullptr;
    QCheckBox* Autorun = nullptr;
    QCheckBox* Preview = nullptr;
    QLabel* Clients = nullptr;
    QLabel* Time = nullptr;
    QPushButton* SaveBtn = nullptr;
    QPushButton* BackBtn = nullptr;
    QPushButton* NextBtn = nullptr;
    QLabel* status = nullptr;
    QLineEdit* error = nullptr;
    QTimer* Timer = nullptr;

public slots:
    void OnNext();
    void OnBack();
    void OnStart();
    void OnSave();
    void TimerTimer();
    void VideoBtnClick();
    void AudioBtnClick();
    void TvBtnClick();
    void PlayerBtnClick();
    void Image1DblClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Return and Enter press the focused button, else the window's default button (Store).
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The status line's target: copies the text and sets it on the GUI thread later, so a worker
    // that reports never waits for a GUI thread that may be joining it.
    static void ShowStatus(void* context, const char16_t* text);
    void BuildBanner();
    void BuildControls();
    void BuildButtons();

    class PagesView;
    std::unique_ptr<PagesView> pages_;
    TTunerForm* tunerForm = nullptr;
    bool centred_ = false;
};
