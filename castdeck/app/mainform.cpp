/*
 * Builds the wizard window, walks through its pages and starts and stops the stream from the last
 * one. The page frames hold the settings; at a start PagesView reads them into the stream's
 * record, and then the plug-ins are opened from it. OnStart flips runningFlag and locks the pages
 * while a stream runs, because the record points into them. Each way out, be it the button, the
 * close handler or the destructor, goes through StopStreaming, which cancels waiting prompts
 * before it closes the plug-ins. Status texts come back through ShowStatus, which queues them to
 * the error line.
 */
#include "mainform.h"

#include "aboutframe.h"
#include "audioframe.h"
#include "autorun.h"
#include "hostprompts.h"
#include "logoframe.h"
#include "makerinfo.h"
#include "netframe.h"
#include "platform/errortext.h"
#include "pullframe.h"
#include "pushframe.h"
#include "settingsaccess.h"
#include "streamsframe.h"
#include "tunerform.h"
#include "videoframe.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>

namespace {

// The banner's heading and the line below it for one page.
struct PageText {
    const char* title;
    const char* description;
};

// Indexed by page number, in the same order as the frames in PageFrame and the pageN.png icons, so
// a page added or moved must change in all three. OnNext and OnBack also count on Pull Sink being
// 2 and Push Sink being 3.
const PageText kPageTexts[TMainForm::kPages] = {
    {"Norvane Castdeck", kMakerNotice},
    {"Network", "Select the network streaming mode."},
    {"Pull Sink", "Configure network sink."},
    {"Push Sink", "Configure network sink."},
    {"Capture", "Select the capture sources."},
    {"Video Stream", "Select the video stream properties."},
    {"Audio Stream", "Select the audio stream properties."},
    {"Logo", "Add a logo graphic image."},
    {"Controls", "Start the streaming."},
};

// Leaves 4 pixels under the 64-pixel banner. The controls page, 335 high, then ends at 403, just
// above the buttons at 408.
constexpr int kPageTop = 68;

}  // namespace

// What the pages hand to a start, in the record's own types.
class TMainForm::PagesView : public IStreamPages {
public:
    // Holds only the reference and no values: each getter reads the widgets at the moment it is
    // called, so the form and its frames must be alive and filled in by then.
    explicit PagesView(TMainForm& form) : f(form) {}

    bool IsPull() override { return f.NetFrame->IsPull(); }
    std::string GetPushHost() override { return f.PushFrame->GetHost(); }
    int32_t GetPushPort() override { return f.PushFrame->GetPort(); }
    std::string GetPullHost() override { return f.PullFrame->GetHost(); }
    int32_t GetPullPort() override { return f.PullFrame->GetPort(); }
    int32_t GetMaxClients() override { return f.PullFrame->GetMaxClients(); }
    bool IsPreview() override { return f.Preview->isChecked(); }
    // Renderer is a native window, so this id is its own and not that of the whole form; a preview
    // drawn into it stays inside its rectangle.
    WindowHandle GetPreviewWindow() override { return static_cast<WindowHandle>(f.Renderer->winId()); }
    bool HasVideo() override { return f.StmFrame->HasVideo(); }
    bool HasAudio() override { return f.StmFrame->HasAudio(); }
    int32_t GetMasterStream() override { return f.StmFrame->GetMasterStream(); }
    int32_t GetAudioBitRate() override { return f.AudFrame->GetBitRate(); }
    int32_t GetVideoBitRate() override { return f.VidFrame->GetBitRate(); }
    int32_t GetFrameRate() override { return f.VidFrame->GetFrameRate(); }
    int32_t GetKeyFrameInterval() override { return f.VidFrame->GetKeyFrameInterval(); }
    void GetFrameSize(int32_t& width, int32_t& height) override
    {
        TFrameSize size = f.VidFrame->GetFrameSize();
        width = size.width;
        height = size.height;
    }
    StreamRect GetPreviewRect() override { return f.VidFrame->GetPreviewRect(); }
    int32_t GetQuality() override { return f.VidFrame->GetQuality(); }
    WAVEFORMATEX* GetWaveFormat() override { return f.AudFrame->GetWaveFormat(); }
    std::string GetPlayerHost() override { return f.NetFrame->GetPlayerHost(); }
    int32_t GetPlayerPort() override { return f.NetFrame->GetPlayerPort(); }
    std::string GetStreamUrl() override { return f.PullFrame->GetStreamUrl(); }
    CLogo* GetLogo() override { return f.LogoFrame->GetLogo(); }
    WindowHandle SelectedWindow() override { return f.StmFrame->SelectedWindow(); }
    int32_t GetAudioCodec() override { return f.AudFrame->GetCodec(); }
    int32_t GetVideoCodec() override { return f.VidFrame->GetCodec(); }

    int32_t GetVideoKind() override { return f.StmFrame->GetVideoKind(); }
    int32_t GetAudioKind() override { return f.StmFrame->GetAudioKind(); }
    // The stream page hands out UTF-8 while the record's interface takes UTF-16, here and in the
    // getters for the other sources below.
    std::u16string GetVideoDevice() override { return Utf8ToUtf16(f.StmFrame->GetVideoDevice()); }
    std::u16string GetUrl() override { return Utf8ToUtf16(f.StmFrame->GetUrl()); }
    std::u16string GetPicture() override { return Utf8ToUtf16(f.StmFrame->GetPicture()); }
    std::u16string GetMedia() override { return Utf8ToUtf16(f.StmFrame->GetMedia()); }
    std::u16string GetCamera() override { return Utf8ToUtf16(f.StmFrame->GetCamera()); }
    std::u16string GetAudioDevice() override { return Utf8ToUtf16(f.StmFrame->GetAudioDevice()); }
    std::u16string GetAudioMedia() override { return Utf8ToUtf16(f.StmFrame->GetAudioMedia()); }
    bool IsWebServerEnabled() override { return f.NetFrame->IsWebServerEnabled(); }

private:
    TMainForm& f;
};

// Registers the resources by hand, which Qt needs when they are linked in from a static library,
// where the linker may drop their automatic registration. The macro declares a function, so it
// must be used outside any namespace, hence this plain function at file level.
static void InitResources()
{
    Q_INIT_RESOURCE(resources);
}

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      stream(&TMainForm::ShowStatus, this)
{
    // Comes before any widget is built, since the licence text, the banner and the page icons are
    // read from ":/castdeck".
    InitResources();
    setObjectName("MainForm");
    setWindowTitle(kProgramCaption);
    setFixedSize(634, 455);
    // Can be made before the frames exist, because PagesView only stores the reference.
    pages_ = std::make_unique<PagesView>(*this);

    BuildBanner();
    AboutFrame = new TAboutFrm(this);
    NetFrame = new TNetFrm(this);
    PullFrame = new TPullFrm(this);
    PushFrame = new TPushFrm(this);
    StmFrame = new TStreamFrm(this);
    VidFrame = new TVideoFrm(this);
    AudFrame = new TAudioFrm(this);
    LogoFrame = new TLogoFrm(this);
    BuildControls();
    BuildButtons();

    // From here on each frame must exist: HideAllPages calls through the pointers without a test.
    currentPage = 0;
    HideAllPages();
    // The controls page is not in this list, as BuildControls has already placed it at the same
    // height.
    for (QFrame* frame : std::initializer_list<QFrame*>{AboutFrame, NetFrame, PullFrame, PushFrame, StmFrame,
                                                        AudFrame, VidFrame, LogoFrame})
        PlaceFrame(frame);
    // Needs the page frames and the check boxes, which take the stored values. ShowPage follows,
    // so that the first page is drawn with the settings in place.
    LoadSettings();
    ShowPage(currentPage);
}

// After a normal close this is the second stop, as closeEvent has already made one, so
// StopStreaming has to bear being called with nothing running. The frames are child widgets, which
// Qt deletes only after this body and the form's own members are done.
TMainForm::~TMainForm()
{
    // A window torn down while streaming (not through the close handler) still closes its plug-ins
    // while the pages the record points into exist.
    StopStreaming();
}

void TMainForm::BuildBanner()
{
    Banner = new QFrame(this);
    Banner->setObjectName("Banner");
    Banner->setGeometry(0, 0, 634, 64);
    // Without this a child widget does not paint its background, and the white set below would not
    // show.
    Banner->setAutoFillBackground(true);
    QPalette white = Banner->palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, Qt::black);
    Banner->setPalette(white);

    CtxImage = new QLabel(Banner);
    CtxImage->setObjectName("CtxImage");
    CtxImage->setGeometry(12, 16, 32, 32);

    Title = new QLabel(Banner);
    Title->setObjectName("Title");
    QFont titleFont("Arial");
    titleFont.setPixelSize(20);
    titleFont.setBold(true);
    Title->setFont(titleFont);
    Title->setGeometry(56, 8, 340, 26);

    Description = new QLabel(Banner);
    Description->setObjectName("Description");
    QFont descriptionFont("Arial");
    descriptionFont.setPixelSize(11);
    Description->setFont(descriptionFont);
    Description->setGeometry(56, 38, 360, 16);

    Image1 = new QLabel(Banner);
    Image1->setObjectName("Image1");
    QPixmap banner(":/castdeck/banner.jpg");
    Image1->setPixmap(banner);
    // Right-aligned with a margin of 4 and centred in the banner's height: a picture of 200 x 40
    // goes to left 430, top 12.
    Image1->setGeometry(634 - banner.width() - 4, (64 - banner.height()) / 2, banner.width(), banner.height());
    Image1->setCursor(Qt::PointingHandCursor);
    Image1->setToolTip(kMakerUrl);
    // A QLabel has no double-click signal, so eventFilter picks the event out for this label.
    Image1->installEventFilter(this);
}

void TMainForm::BuildControls()
{
    Bord = new QFrame(this);
    Bord->setObjectName("Bord");
    Bord->setGeometry(0, kPageTop, 634, 335);

    // A native window of its own: its X11 id is where a source draws the preview.
    Renderer = new QWidget(Bord);
    Renderer->setObjectName("Renderer");
    Renderer->setGeometry(12, 12, 354, 290);
    Renderer->setAttribute(Qt::WA_NativeWindow);
    Renderer->setAutoFillBackground(true);
    QPalette black = Renderer->palette();
    black.setColor(QPalette::Window, Qt::black);
    Renderer->setPalette(black);

    // A child of Renderer that covers all but a one-pixel border: 354 x 290 less 1 on each side is
    // 352 x 288. It lies over the preview, so StartStreaming hides it when the preview is on.
    Mira = new QLabel(Renderer);
    Mira->setObjectName("Mira");
    Mira->setGeometry(1, 1, 352, 288);
    Mira->setAlignment(Qt::AlignCenter);
    Mira->setPixmap(QPixmap(":/castdeck/mira.jpg"));

    // The tool bar: a row of fixed-size buttons.
    ToolBar = new QFrame(Bord);
    ToolBar->setObjectName("ToolBar1");
    ToolBar->setGeometry(378, 12, 254, 23);
    auto row = new QHBoxLayout(ToolBar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    // Takes the member pointer by reference and fills it in. Five buttons of 50 with four gaps of
    // 1 make 254, exactly the tool bar's width, so a further button or a wider one needs more
    // room.
    auto toolButton = [&](QPushButton*& button, const char* name, const char* caption, const char* hint) {
        button = new QPushButton(caption, ToolBar);
        button->setObjectName(name);
        button->setToolTip(hint);
        button->setFixedSize(50, 21);
        row->addWidget(button);
    };
    toolButton(StartBtn, "StartBtn", "&Start", "start capture");
    toolButton(VideoBtn, "VideoBtn", "&Video", "video settings");
    toolButton(AudioBtn, "AudioBtn", "&Audio", "audio settings");
    toolButton(TvBtn, "TvBtn", "&TV", "TV settings");
    toolButton(PlayerBtn, "PlayerBtn", "&Player", "Embedded Vidpane");
    row->addStretch();
    // These two depend on what a started stream brings along; StartStreaming enables them and
    // StopStreaming disables them again.
    TvBtn->setEnabled(false);
    PlayerBtn->setEnabled(false);
    connect(StartBtn, &QPushButton::clicked, this, &TMainForm::OnStart);
    connect(VideoBtn, &QPushButton::clicked, this, &TMainForm::VideoBtnClick);
    connect(AudioBtn, &QPushButton::clicked, this, &TMainForm::AudioBtnClick);
    connect(TvBtn, &QPushButton::clicked, this, &TMainForm::TvBtnClick);
    connect(PlayerBtn, &QPushButton::clicked, this, &TMainForm::PlayerBtnClick);

    // The name serves as the label, the object name and, in LoadMainSettings and SaveMainSettings,
    // the key of the stored value. Renaming a box therefore loses its saved tick.
    auto check = [&](QCheckBox*& box, const char* name, int top) {
        box = new QCheckBox(name, Bord);
        box->setObjectName(name);
        box->setGeometry(384, top, 200, 20);
    };
    check(Autostart, "Autostart", 56);
    check(Autorun, "Autorun", 80);
    check(Preview, "Preview", 104);

    auto caption = [&](const char* text, int top) {
        auto label = new QLabel(text, Bord);
        label->setGeometry(384, top, 90, 18);
    };
    caption("Connections:", 150);
    caption("Time:", 174);
    Clients = new QLabel("0", Bord);
    Clients->setObjectName("Clients");
    Clients->setToolTip("number of active connections");
    Clients->setGeometry(476, 150, 120, 18);
    Time = new QLabel("00:00:00", Bord);
    Time->setObjectName("Time");
    Time->setToolTip("time");
    Time->setGeometry(476, 174, 120, 18);

    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    // One tick a second, which TimerTimer counts as the running time. The timer is started only
    // with a stream.
    Timer->setInterval(1000);
    connect(Timer, &QTimer::timeout, this, &TMainForm::TimerTimer);
}

void TMainForm::BuildButtons()
{
    // The buttons are children of the form, not of a page, so they stay in view when the page
    // changes.
    auto button = [&](QPushButton*& b, const char* name, const char* caption, int left) {
        b = new QPushButton(caption, this);
        b->setObjectName(name);
        b->setGeometry(left, 408, 75, 25);
    };
    button(SaveBtn, "SaveBtn", "St&ore", 380);
    button(BackBtn, "BackBtn", "< &Back", 470);
    button(NextBtn, "NextBtn", "&Next >", 549);
    // Marks the button only; keyPressEvent is what makes Return press it.
    SaveBtn->setDefault(true);
    BackBtn->setEnabled(false);
    connect(SaveBtn, &QPushButton::clicked, this, &TMainForm::OnSave);
    connect(BackBtn, &QPushButton::clicked, this, &TMainForm::OnBack);
    connect(NextBtn, &QPushButton::clicked, this, &TMainForm::OnNext);

    status = new QLabel(this);
    status->setObjectName("status");
    status->setToolTip("status");
    status->setGeometry(8, 412, 360, 17);

    error = new QLineEdit(this);
    error->setObjectName("error");
    error->setGeometry(2, 438, 630, 15);
    error->setReadOnly(true);
    error->setFrame(false);
    error->setFocusPolicy(Qt::NoFocus);
    QPalette red = error->palette();
    red.setColor(QPalette::Text, Qt::red);
    // The field takes the window's own colour as its background, so that it looks like a plain
    // line of red text.
    red.setColor(QPalette::Base, palette().color(QPalette::Window));
    error->setPalette(red);
}

// Maps a page number to its frame, or to null when it is out of range. Video is 5 and audio 6,
// matching kPageTexts, although other lists in this class name the audio frame first.
QWidget* TMainForm::PageFrame(int page) const
{
    QWidget* frames[kPages] = {AboutFrame, NetFrame, PullFrame, PushFrame, StmFrame, VidFrame, AudFrame, LogoFrame, Bord};
    return page >= 0 && page < kPages ? frames[page] : nullptr;
}

void TMainForm::HideAllPages()
{
    for (int page = 0; page < kPages; ++page)
        PageFrame(page)->hide();
}

void TMainForm::PlaceFrame(QFrame* frame)
{
    frame->move(0, kPageTop);
}

// Shows one page and brings the banner in line with it. The page must lie from 0 to kPages - 1, as
// kPageTexts is indexed without a test; it does not set currentPage or the Back and Next buttons,
// which is up to the caller.
void TMainForm::ShowPage(int page)
{
    HideAllPages();
    CtxImage->setPixmap(QPixmap(QString(":/castdeck/page%1.png").arg(page)));
    Title->setText(kPageTexts[page].title);
    Description->setText(kPageTexts[page].description);
    if (page == kControlsPage) {
        // Worked out anew at each visit, because the sources may have been changed on the capture
        // page since the last one. Only a capture device has a properties dialog to offer here.
        VideoBtn->setEnabled(StmFrame->GetVideoKind() == kVideoCapture);
        AudioBtn->setEnabled(StmFrame->GetAudioKind() == kAudioCapture);
        // A stream that runs (an autostart may start one without video or audio) can always be
        // stopped.
        StartBtn->setEnabled(runningFlag || StmFrame->HasVideo() || StmFrame->HasAudio());
    }
    PageFrame(page)->show();
}

// Locks or frees whatever feeds the record. Of the controls page only Preview is listed, so the
// Start button, Autostart and Autorun stay usable while a stream runs.
void TMainForm::EnableSettings(bool enabled)
{
    for (QWidget* frame : std::initializer_list<QWidget*>{NetFrame, PullFrame, PushFrame, StmFrame, AudFrame,
                                                          VidFrame, LogoFrame, Preview})
        frame->setEnabled(enabled);
}

// Steps forward past the sink page that does not apply. In push mode page 1 goes to 2, is moved on
// to 3 and stays there; in pull mode it stops at 2, and the next step goes from 3 on to 4. The
// test for 2 must come first, so that a page moved on to 3 is tested too.
void TMainForm::OnNext()
{
    ++currentPage;
    if (currentPage == 2 && !NetFrame->PullButton->isChecked())
        ++currentPage;
    if (currentPage == 3 && !NetFrame->PushButton->isChecked())
        ++currentPage;
    BackBtn->setEnabled(currentPage != 0);
    // Disabling the buttons at both ends is what keeps currentPage in range, as neither handler
    // checks it.
    NextBtn->setEnabled(currentPage != kControlsPage);
    ShowPage(currentPage);
}

// The mirror of OnNext, with the tests in the opposite order: in pull mode page 4 goes to 3, is
// moved on to 2 and stays there; in push mode it stops at 3, and the next step goes from 2 on to
// 1.
void TMainForm::OnBack()
{
    --currentPage;
    if (currentPage == 3 && !NetFrame->PushButton->isChecked())
        --currentPage;
    if (currentPage == 2 && !NetFrame->PullButton->isChecked())
        --currentPage;
    BackBtn->setEnabled(currentPage != 0);
    NextBtn->setEnabled(currentPage != kControlsPage);
    ShowPage(currentPage);
}

// One button for both directions, with runningFlag telling which; showEvent calls it too for an
// autostart.
void TMainForm::OnStart()
{
    if (!runningFlag) {
        // A start the pages cannot make stays a start not made: the window stays idle and says why.
        const std::string refusal = StartRefusal(*pages_);
        if (!refusal.empty()) {
            error->setText(QString::fromStdString(refusal));
            return;
        }
    }
    // Flipped only after the refusal test, so that a refused start leaves the flag false and the
    // next click tries again.
    runningFlag = !runningFlag;
    if (runningFlag) {
        // Locked before the record is filled, so the pages cannot change under a running stream.
        EnableSettings(false);
        StartBtn->setText("&Stop");
        StartBtn->setToolTip("stop capture");
        error->clear();
        StartStreaming();
    } else {
        StopStreaming();
        StartBtn->setText("&Start");
        StartBtn->setToolTip("start capture");
        // Freed only after StopStreaming has closed the plug-ins, which may use what the record
        // points to until then.
        EnableSettings(true);
        status->clear();
        Clients->setText("0");
        Mira->show();
    }
}

// Fills the record, then opens the plug-ins, in that order because they are opened from it. The
// caller has already checked the pages and locked them.
void TMainForm::StartStreaming()
{
    StartBtn->setEnabled(false);
    // Must come before OpenPlugins: after an earlier stop, prompts from the plug-ins' threads
    // would still be refused.
    hostprompts::Resume();
    stream.FillStreamParams(*pages_);
    // Uncovers Renderer before a plug-in can draw into it; without a preview the picture stays.
    Mira->setVisible(stream.params.preview == 0);
    stream.OpenPlugins(*pages_);
    if (stream.playerPlugin)
        PlayerBtn->setEnabled(true);
    TvBtn->setEnabled(stream.params.tunerPresent != 0);
    secondCount = 0;
    Timer->start();
    StartBtn->setEnabled(true);
}

// Closes the stream but leaves the caption, the page lock and runningFlag to OnStart, because the
// close handler and the destructor call it directly.
void TMainForm::StopStreaming()
{
    StartBtn->setEnabled(false);
    // Stopped first, so that no tick reads the counters while the stream is being closed.
    Timer->stop();
    // No plug-in's worker may wait for a dialog while this thread joins it.
    hostprompts::CancelPending();
    stream.StopStreaming();
    TvBtn->setEnabled(false);
    PlayerBtn->setEnabled(false);
    Mira->show();
    StartBtn->setEnabled(true);
}

// Hours wrap after a day: 3725 gives 01:02:05, and 90000, which is 25 hours, gives 01:00:00.
QString TMainForm::TimeText(uint32_t seconds)
{
    return QString::asprintf("%02u:%02u:%02u", (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
}

// Stopping and restarting the timer makes the next second begin when this update is done, so ticks
// do not pile up behind a slow one. secondCount is thus a count of ticks, not a clock reading.
void TMainForm::TimerTimer()
{
    Timer->stop();
    ++secondCount;
    Time->setText(TimeText(secondCount));
    const StreamParams& p = stream.params;
    // When pushing, the number is pushConnected; otherwise it is the count of clients.
    Clients->setText(QString::number(p.pushMode == 1 ? LoadShared(p.pushConnected) : LoadShared(p.clientCount)));
    Timer->start();
}

void TMainForm::OnSave()
{
    SaveSettings();
}

void TMainForm::VideoBtnClick()
{
    // ShowPage enables the button by the chosen source alone, so a click can come while no plug-in
    // is open; it then does nothing. The form's window id is handed over for the dialog.
    if (stream.videoPlugin)
        stream.videoPlugin->VideoProperties(static_cast<WindowHandle>(winId()));
}

void TMainForm::AudioBtnClick()
{
    if (stream.audioPlugin)
        stream.audioPlugin->AudioProperties(static_cast<WindowHandle>(winId()));
}

void TMainForm::TvBtnClick()
{
    if (!stream.params.tunerPresent || !tunerForm)
        return;
    // The tuner belongs to the current stream's record, so it is attached afresh each time the
    // form opens.
    tunerForm->AttachTuner(stream.params.tuner);
    tunerForm->exec();
}

void TMainForm::PlayerBtnClick()
{
    if (!stream.playerPlugin)
        return;
    QDesktopServices::openUrl(QUrl(QString::fromStdString(NetFrame->GetPlayerUrl())));
}

void TMainForm::Image1DblClick()
{
    QDesktopServices::openUrl(QUrl(kMakerUrl));
}

// Sees the events of Image1 before the label does. Returning true ends the double click here;
// everything else takes its usual course.
bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Image1 && event->type() == QEvent::MouseButtonDblClick) {
        Image1DblClick();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Asks before stopping, so that a "No" leaves a running stream untouched. The second question
// decides only about saving; the window closes with either answer.
void TMainForm::closeEvent(QCloseEvent* event)
{
    if (QMessageBox::question(this, "Exit", "Are you sure?", QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    StopStreaming();
    if (QMessageBox::question(this, "Save", "Do you want to save your settings?", QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::Yes)
        SaveSettings();
    event->accept();
}

void TMainForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Qt keeps a default button for dialogs only; this window is none. A control that has a use for
    // the key (a number box taking what was typed) has had it before it comes here.
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    // With the focus on Back, Return presses Back; with the focus elsewhere, or on a disabled
    // button, it presses Store. The test below covers a button that cannot be clicked.
    QPushButton* button = focused && focused->isEnabled() ? focused : SaveBtn;
    if (button->isEnabled() && button->isVisible())
        button->click();
}

void TMainForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as a restore after minimising, and must
    // neither move the window nor trigger the autostart.
    if (event->spontaneous())
        return;
    if (!centred_) {
        centred_ = true;
        // Done on the first show only, so a window the user has moved stays put. Half of 634 x 455
        // puts its corner 317 left of and 227 above the middle of the free screen area.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
    if (Autostart->isChecked()) {
        // Showing the window again must not stop a stream the autostart began.
        if (!runningFlag)
            OnStart();
        // Jumps to the last page and sets the buttons as OnNext would, so that Back works from
        // there. This happens after a refused start too, with the reason in the error line.
        currentPage = kControlsPage;
        BackBtn->setEnabled(true);
        NextBtn->setEnabled(false);
        ShowPage(kControlsPage);
    }
}

// The stream's status callback, with the form as context. The text is copied at once, as the
// pointer need not outlive the call, and the label is set later on the GUI thread. With the error
// line as the receiver, Qt drops the queued call if that widget has been destroyed.
void TMainForm::ShowStatus(void* context, const char16_t* text)
{
    auto form = static_cast<TMainForm*>(context);
    QString copy = QString::fromUtf16(text ? text : u"");
    QMetaObject::invokeMethod(form->error, [line = form->error, copy] { line->setText(copy); }, Qt::QueuedConnection);
}

void TMainForm::LoadSettings()
{
    NetFrame->LoadSettings();
    PullFrame->LoadSettings();
    PushFrame->LoadSettings();
    StmFrame->LoadSettings();
    AudFrame->LoadSettings();
    VidFrame->LoadSettings();
    LogoFrame->LoadSettings();
    LoadMainSettings();
}

void TMainForm::SaveSettings()
{
    NetFrame->SaveSettings();
    PullFrame->SaveSettings();
    PushFrame->SaveSettings();
    StmFrame->SaveSettings();
    AudFrame->SaveSettings();
    VidFrame->SaveSettings();
    LogoFrame->SaveSettings();
    SaveMainSettings();
}

// Reads the boxes in the order listed and ends at the first value that cannot be read; the boxes
// after it keep their state.
void TMainForm::LoadMainSettings()
{
    CSettingsAccess access;
    for (QCheckBox* box : {Preview, Autostart, Autorun}) {
        bool ticked = false;
        if (!access.ReadBool(box->objectName().toUtf8().constData(), ticked))
            return;
        box->setChecked(ticked);
    }
}

void TMainForm::SaveMainSettings()
{
    {
        // The block closes the settings before the login entry is touched. A failed write returns
        // early, so the entry follows the Autorun box only once the ticks have been stored.
        CSettingsAccess access;
        for (QCheckBox* box : {Preview, Autostart, Autorun})
            if (!access.WriteBool(box->objectName().toUtf8().constData(), box->isChecked()))
                return;
    }
    UpdateRunKey();
}

// Writes the entry at each save while the box is ticked, which also brings its path up to date
// when the program has been moved.
void TMainForm::UpdateRunKey()
{
    if (Autorun->isChecked())
        autorun::Write(QCoreApplication::applicationFilePath());
    else
        autorun::Remove();
}
