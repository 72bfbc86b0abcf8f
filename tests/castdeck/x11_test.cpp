// The program end to end under Xvfb with openbox: a stored Autostart makes the window stream the
// picture source (or its stand-in) when shown, ffprobe decodes the pull stream, Chromium plays the
// page the Player button opens, and Stop leaves everything idle. The program itself, started from a
// folder without the engine, ends with the load message and a failure status.
#include "decktest.h"
#include "mainform.h"
#include "netframe.h"
#include "pullframe.h"
#include "settingsaccess.h"
#include "videoframe.h"

#include <QApplication>
#include <QDesktopServices>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstring>

using namespace decktest;

namespace {

bool AllZero(const StreamParams& params)
{
    static const StreamParams zero{};
    return std::memcmp(&params, &zero, sizeof params) == 0;
}

// Runs a program to its end while the GUI thread keeps serving events; the output and exit code.
int RunServing(const QString& program, const QStringList& arguments, QByteArray* output, int milliseconds,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(20000))
        return -1;
    bool ended = WaitFor([&] { return process.state() == QProcess::NotRunning; }, milliseconds);
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (output)
        *output = process.readAll();
    return ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Catches the address the Player button hands to the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QUrl url;
public slots:
    void Open(const QUrl& opened) { url = opened; }
};

class EndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        ClearStored();
        ASSERT_TRUE(folder.isValid());
        picture = folder.filePath("picture.png");
        QByteArray output;
        ASSERT_EQ(RunServing("convert", {"-size", "320x240", "plasma:fractal", "-seed", "7", picture}, &output, 60000), 0)
            << output.toStdString();
    }

    // A pull stream of the picture at 320 x 240, started by the window's own autostart.
    void Store(bool webServer)
    {
        SetStored({{"NetworkMode", 1}, {"VidpaneHost", ""}, {"VidpanePort", 8080}, {"Vidpane", webServer ? 1 : 0},
                   {"VideoSource", 0}, {"AudioSource", 0}, {"FileSource", ""}, {"PictureSource", picture},
                   {"MediaSource", ""}, {"IPCamera", 0}, {"MasterStream", 0}, {"HaveVideo", 1}, {"HaveAudio", 0},
                   {"VideoIndex", 3}, {"AudioIndex", 1},
                   {"Preview", 1}, {"Autostart", 1}, {"Autorun", 0}});
    }

    QTemporaryDir folder;
    QString picture;
};

TEST_F(EndToEnd, AutostartStreamsThePictureWhichFfprobeDecodesAndStopEndsIt)
{
    Store(false);
    TMainForm form;
    UseLoopback(form);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 30000));
    ASSERT_TRUE(form.stream.Running());
    EXPECT_EQ(form.currentPage, TMainForm::kControlsPage);
    ASSERT_NE(form.stream.videoPlugin, nullptr);
    // The preview window handed to the sources is the Renderer's own X11 window.
    EXPECT_EQ(form.stream.params.previewWindow, static_cast<WindowHandle>(form.Renderer->winId()));
    EXPECT_NE(form.stream.params.previewWindow, static_cast<WindowHandle>(form.winId()));
    EXPECT_FALSE(form.Mira->isVisible());

    const QString url = QString("http://127.0.0.1:%1/stream.flv").arg(form.PullFrame->GetPort());
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start("ffprobe", {"-v", "error", "-rw_timeout", "30000000", "-show_entries", "stream=codec_type,width,height",
                            "-of", "default=nw=1", url});
    int mostViewers = 0;
    ASSERT_TRUE(WaitFor([&] {
        mostViewers = std::max(mostViewers, LoadShared(form.stream.params.clientCount));
        return probe.state() == QProcess::NotRunning;
    }, 120000));
    QByteArray probed = probe.readAll();
    EXPECT_EQ(probe.exitCode(), 0) << probed.toStdString();
    EXPECT_TRUE(probed.contains("codec_type=video")) << probed.toStdString();
    EXPECT_TRUE(probed.contains("width=" + QByteArray::number(form.stream.params.width))) << probed.toStdString();
    EXPECT_GE(mostViewers, 1);
    // The viewer left: the count shown returns to 0 within a few ticks.
    EXPECT_TRUE(WaitFor([&] { return form.Clients->text() == "0" && form.stream.params.clientCount == 0; }, 30000));
    EXPECT_NE(form.Time->text(), "00:00:00");

    // The Controls page while streaming, as the X server shows it.
    QCoreApplication::processEvents();
    QPixmap shot = form.screen()->grabWindow(0, form.geometry().x(), form.geometry().y(), form.width(), form.height());
    EXPECT_TRUE(shot.save(ScreenshotPath("controls-streaming.png")));

    QTest::mouseClick(form.StartBtn, Qt::LeftButton);
    EXPECT_FALSE(form.stream.Running());
    EXPECT_EQ(form.stream.audioPlugin, nullptr);
    EXPECT_EQ(form.stream.videoPlugin, nullptr);
    EXPECT_EQ(form.stream.enginePlugin, nullptr);
    EXPECT_TRUE(AllZero(form.stream.params));
    EXPECT_EQ(form.Clients->text(), "0");
    EXPECT_TRUE(form.Mira->isVisible());
    // Nobody listens any more.
    QByteArray after;
    EXPECT_NE(RunServing("ffprobe", {"-v", "error", "-rw_timeout", "5000000", url}, &after, 60000), 0);
}

TEST_F(EndToEnd, PlayerButtonOpensThePageChromiumPlays)
{
    Store(true);
    TMainForm form;
    UseLoopback(form);
    // The browser plays AVC.
    form.VidFrame->Codec->setCurrentIndex(1);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "Open");
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 30000));
    ASSERT_TRUE(form.stream.Running());
    ASSERT_TRUE(form.PlayerBtn->isEnabled());
    QTest::mouseClick(form.PlayerBtn, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler("http");
    EXPECT_EQ(catcher.url.toString(), QString("http://127.0.0.1:%1/").arg(form.NetFrame->GetPlayerPort()));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NODE_PATH", CASTDECK_NODE_MODULES);
    QByteArray output;
    int code = RunServing("node", {CASTDECK_PLAYER_SCRIPT, catcher.url.toString(), ScreenshotPath("player-page.png")},
                          &output, 300000, environment);
    EXPECT_EQ(code, 0) << output.toStdString();
    QTest::mouseClick(form.StartBtn, Qt::LeftButton);
    EXPECT_TRUE(AllZero(form.stream.params));
}

// The real program from a folder that lacks the engine: the load message, then a failure status.
TEST_F(EndToEnd, ProgramWithoutTheEngineEndsWithTheMessageAndAFailureStatus)
{
    QString program = folder.filePath("castdeck");
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationDirPath() + "/castdeck", program));
    QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
    QTemporaryDir config;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", config.path());
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    // The store as the program finds it under this configuration folder.
    QDir().mkpath(config.path() + "/Norvane");
    QFile settings(config.path() + "/Norvane/" + QFileInfo(CSettingsAccess::FileName()).fileName());
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[General]\nPreview=0\nAutostart=1\nAutorun=0\nHaveVideo=0\nHaveAudio=0\n");
    settings.close();

    QProcess castdeck;
    castdeck.setProcessEnvironment(environment);
    castdeck.setProcessChannelMode(QProcess::MergedChannels);
    castdeck.start(program, {});
    ASSERT_TRUE(castdeck.waitForStarted(20000));
    // The box is dismissed the way a user would: found by its caption, Enter pressed on it.
    QByteArray found, pressed;
    bool shown = false, answered = false;
    for (int attempt = 0; attempt < 10 && !answered && castdeck.state() == QProcess::Running; ++attempt) {
        if (RunServing("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Error$"}, &found, 20000) != 0)
            continue;
        shown = true;
        QString box = QString::fromLatin1(found).split('\n', Qt::SkipEmptyParts).value(0).trimmed();
        int code = RunServing("xdotool", {"windowactivate", "--sync", box, "key", "--clearmodifiers", "Return"},
                              &pressed, 20000);
        // The box may be gone before xdotool is done with it: the program ending is the answer then.
        answered = code == 0 || WaitFor([&] { return castdeck.state() == QProcess::NotRunning; }, 5000);
    }
    EXPECT_TRUE(shown) << found.toStdString();
    EXPECT_TRUE(answered) << pressed.toStdString();
    ASSERT_TRUE(WaitFor([&] { return castdeck.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(castdeck.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(castdeck.exitCode(), kLoadFailureExitCode) << castdeck.readAll().toStdString();
}

}  // namespace

#include "x11_test.moc"
