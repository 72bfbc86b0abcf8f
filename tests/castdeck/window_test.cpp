// The main window on the offscreen platform: the page walk, the Controls page's rules, the timer
// text, the close questions, the autostart, the settings of the main window and the autostart entry,
// the status line and the host prompts under a stop. Streams use the real engine (castcore.so) on
// loopback without sources.
#include "autorun.h"
#include "decktest.h"
#include "displaycheck.h"
#include "hostprompts.h"
#include "localaddresses.h"
#include "mainform.h"
#include "netframe.h"
#include "platform/dynlib.h"
#include "pullframe.h"
#include "pushframe.h"
#include "settingsaccess.h"
#include "streamsframe.h"
#include "testkit.h"
#include "videoframe.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace decktest;

namespace {

bool AllZero(const StreamParams& params)
{
    static const StreamParams zero{};
    return std::memcmp(&params, &zero, sizeof params) == 0;
}

class Window : public testing::Test {
protected:
    void SetUp() override
    {
        ClearStored();
        QFile::remove(autorun::EntryPath());
    }
};

struct WalkCase {
    const char* mode;
    std::vector<int> forward;  // pages after each Next from page 0
    std::vector<int> back;     // pages after each Back from page 8
};

TEST_F(Window, PageWalkSkipsTheSinkPageOfTheOtherMode)
{
    const WalkCase cases[] = {
        {"pull", {1, 2, 4, 5, 6, 7, 8}, {7, 6, 5, 4, 2, 1, 0}},
        {"push", {1, 3, 4, 5, 6, 7, 8}, {7, 6, 5, 4, 3, 1, 0}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.mode);
        TMainForm form;
        (std::string(c.mode) == "pull" ? form.NetFrame->PullButton : form.NetFrame->PushButton)->setChecked(true);
        EXPECT_FALSE(form.BackBtn->isEnabled());
        for (int page : c.forward) {
            QTest::mouseClick(form.NextBtn, Qt::LeftButton);
            EXPECT_EQ(form.currentPage, page);
            EXPECT_TRUE(form.PageFrame(page)->isVisibleTo(&form));
        }
        EXPECT_FALSE(form.NextBtn->isEnabled());
        EXPECT_EQ(form.Title->text(), "Controls");
        for (int page : c.back) {
            QTest::mouseClick(form.BackBtn, Qt::LeftButton);
            EXPECT_EQ(form.currentPage, page);
        }
        EXPECT_FALSE(form.BackBtn->isEnabled());
        EXPECT_TRUE(form.NextBtn->isEnabled());
        for (int page = 0; page < TMainForm::kPages; ++page)
            EXPECT_EQ(form.PageFrame(page)->isVisibleTo(&form), page == 0) << page;
    }
}

TEST_F(Window, TimerTextWrapsAfterADay)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "00:00:00"}, {1, "00:00:01"}, {61, "00:01:01"}, {3600, "01:00:00"},
        {86399, "23:59:59"}, {86400, "00:00:00"}, {90061, "01:01:01"},
    };
    for (auto [seconds, text] : cases)
        EXPECT_EQ(TMainForm::TimeText(seconds), text) << seconds;
    TMainForm form;
    form.secondCount = 86399;
    form.TimerTimer();
    EXPECT_EQ(form.Time->text(), "00:00:00");
}

TEST_F(Window, ControlsPageEnablesStartAndPropertiesByTheSources)
{
    struct Case {
        bool video, audio;
        QRadioButton* TStreamFrm::*videoRadio;
        QRadioButton* TStreamFrm::*audioRadio;
        bool start, videoBtn, audioBtn;
    };
    const Case cases[] = {
        {false, false, &TStreamFrm::V1, &TStreamFrm::A1, false, false, false},
        {true, false, &TStreamFrm::V1, &TStreamFrm::A1, true, true, false},
        {true, false, &TStreamFrm::V3, &TStreamFrm::A1, true, false, false},
        {false, true, &TStreamFrm::V1, &TStreamFrm::A1, true, false, true},
        {true, true, &TStreamFrm::V6, &TStreamFrm::A1, true, false, true},
        {false, true, &TStreamFrm::V1, &TStreamFrm::A2, true, false, false},
    };
    TMainForm form;
    for (const Case& c : cases) {
        form.StmFrame->Video->setChecked(c.video);
        form.StmFrame->Audio->setChecked(c.audio);
        (form.StmFrame->*c.videoRadio)->setChecked(true);
        (form.StmFrame->*c.audioRadio)->setChecked(true);
        form.ShowPage(TMainForm::kControlsPage);
        EXPECT_EQ(form.StartBtn->isEnabled(), c.start);
        EXPECT_EQ(form.VideoBtn->isEnabled(), c.videoBtn);
        EXPECT_EQ(form.AudioBtn->isEnabled(), c.audioBtn);
        EXPECT_TRUE(form.Bord->isVisibleTo(&form));
    }
}

TEST_F(Window, StreamWithoutSourcesRunsStopsAndLeavesTheRecordZero)
{
    TMainForm form;
    UseLoopback(form);
    form.NetFrame->WebServer->setChecked(false);
    form.StmFrame->Video->setChecked(false);
    form.StmFrame->Audio->setChecked(false);
    form.OnStart();
    ASSERT_TRUE(form.stream.Running());
    EXPECT_EQ(form.StartBtn->text(), "&Stop");
    EXPECT_TRUE(form.StartBtn->isEnabled());
    EXPECT_FALSE(form.NetFrame->isEnabled());
    EXPECT_FALSE(form.Preview->isEnabled());
    EXPECT_TRUE(form.Autostart->isEnabled());
    EXPECT_TRUE(form.Timer->isActive());
    EXPECT_TRUE(WaitFor([&] { return form.Time->text() == "00:00:01"; }, 10000));
    EXPECT_EQ(form.Clients->text(), "0");

    form.OnStart();
    EXPECT_FALSE(form.stream.Running());
    EXPECT_TRUE(AllZero(form.stream.params));
    EXPECT_EQ(form.StartBtn->text(), "&Start");
    EXPECT_TRUE(form.NetFrame->isEnabled());
    EXPECT_FALSE(form.Timer->isActive());
    EXPECT_EQ(form.Clients->text(), "0");
    // The time keeps its last text until the next start's first tick.
    EXPECT_NE(form.Time->text(), "00:00:00");
    EXPECT_FALSE(form.PlayerBtn->isEnabled());
    EXPECT_FALSE(form.TvBtn->isEnabled());
}

TEST_F(Window, StopWhileIdleLeavesEverythingIdle)
{
    TMainForm form;
    form.StopStreaming();
    EXPECT_TRUE(AllZero(form.stream.params));
    EXPECT_FALSE(form.stream.Running());
    EXPECT_TRUE(form.StartBtn->isEnabled());
    EXPECT_FALSE(form.Mira->isHidden());
}

TEST_F(Window, MediaFileWithAudioIsRefusedWithAText)
{
    TMainForm form;
    form.StmFrame->Video->setChecked(true);
    form.StmFrame->V4->setChecked(true);
    form.StmFrame->Audio->setChecked(true);
    form.OnStart();
    EXPECT_FALSE(form.stream.Running());
    EXPECT_EQ(form.runningFlag, 0);
    EXPECT_EQ(form.error->text(), kKindsConflictText);
    EXPECT_EQ(form.StartBtn->text(), "&Start");
}

TEST_F(Window, CloseAnsweredNoKeepsTheStreamAndYesStopsItWithoutSaving)
{
    TMainForm form;
    UseLoopback(form);
    form.NetFrame->WebServer->setChecked(false);
    form.show();
    form.OnStart();
    ASSERT_TRUE(form.stream.Running());

    AnswerNextBox("Are you sure?", "No");
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.stream.Running());
    EXPECT_EQ(form.runningFlag, 1);

    AnswerNextBox("Are you sure?", "Yes");
    AnswerNextBox("Do you want to save your settings?", "No");
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.stream.Running());
    EXPECT_TRUE(AllZero(form.stream.params));
    EXPECT_FALSE(Stored("Preview").isValid());
}

TEST_F(Window, CloseAnsweredYesTwiceSaves)
{
    TMainForm form;
    form.show();
    form.Autostart->setChecked(true);
    AnswerNextBox("Are you sure?", "Yes");
    AnswerNextBox("Do you want to save your settings?", "Yes");
    EXPECT_TRUE(form.close());
    EXPECT_EQ(Stored("Autostart").toInt(), 1);
    EXPECT_EQ(Stored("Preview").toInt(), 0);
}

TEST_F(Window, AutostartOpensOnTheRunningControlsPage)
{
    SetStored({{"Preview", 0}, {"Autostart", 1}, {"Autorun", 0}});
    TMainForm form;
    ASSERT_TRUE(form.Autostart->isChecked());
    UseLoopback(form);
    form.NetFrame->WebServer->setChecked(false);
    // Neither Video nor Audio: a start only the autostart can make, and it must stay stoppable.
    form.StmFrame->Video->setChecked(false);
    form.StmFrame->Audio->setChecked(false);
    form.show();
    EXPECT_TRUE(form.stream.Running());
    EXPECT_EQ(form.currentPage, TMainForm::kControlsPage);
    EXPECT_TRUE(form.Bord->isVisible());
    EXPECT_TRUE(form.BackBtn->isEnabled());
    EXPECT_FALSE(form.NextBtn->isEnabled());
    EXPECT_TRUE(form.StartBtn->isEnabled());
    EXPECT_TRUE(form.Mira->isVisible());
    // Shown again (restored by the program, not by the user): the stream goes on.
    form.hide();
    form.show();
    EXPECT_TRUE(form.stream.Running());
    QTest::mouseClick(form.StartBtn, Qt::LeftButton);
    EXPECT_FALSE(form.stream.Running());
    EXPECT_TRUE(AllZero(form.stream.params));
}

TEST_F(Window, FirstRunKeepsTheDesignValuesAndASaveWritesThemAll)
{
    ASSERT_FALSE(QFile::exists(CSettingsAccess::FileName()));
    // Where a user looks for the settings: ~/.config/Norvane/Castdeck.conf, moved by XDG_CONFIG_HOME.
    EXPECT_EQ(CSettingsAccess::FileName(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/Norvane/Castdeck.conf");
    TMainForm form;
    EXPECT_FALSE(form.Preview->isChecked());
    EXPECT_FALSE(form.Autostart->isChecked());
    EXPECT_FALSE(form.Autorun->isChecked());
    EXPECT_TRUE(form.NetFrame->PullButton->isChecked());
    EXPECT_EQ(form.currentPage, 0);
    EXPECT_EQ(form.Title->text(), "Norvane Castdeck");
    QTest::mouseClick(form.SaveBtn, Qt::LeftButton);
    for (const char* name : {"NetworkMode", "PullPort", "PushPort", "VideoIndex", "AudioBitRate", "VideoFormat",
                             "LogoPosition", "Preview", "Autostart", "Autorun"})
        EXPECT_TRUE(Stored(name).isValid()) << name;
    EXPECT_FALSE(QFile::exists(autorun::EntryPath()));
}

// Qt honours a default button in dialogs only: Return on this window must reach Store itself.
TEST_F(Window, ReturnPressesTheFocusedButtonElseStore)
{
    TMainForm form;
    form.show();
    // A focused button takes Return: Next turns the page and nothing is stored.
    form.NextBtn->setFocus();
    QTest::keyClick(form.NextBtn, Qt::Key_Return);
    EXPECT_EQ(form.currentPage, 1);
    EXPECT_FALSE(Stored("NetworkMode").isValid());
    // In a number box: what was typed is taken, then the window stores everything.
    form.VidFrame->FrameRate->setFocus();
    QTest::keyClick(form.VidFrame->FrameRate, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(form.VidFrame->FrameRate, "12");
    QTest::keyClick(form.VidFrame->FrameRate, Qt::Key_Return);
    EXPECT_EQ(Stored("VideoFrameRate").toInt(), 12);
    EXPECT_EQ(Stored("NetworkMode").toInt(), 1);
    EXPECT_EQ(Stored("Autorun").toInt(), 0);
}

// The store may hold a source URL with a user name and password.
TEST_F(Window, StoredSettingsAreReadableByTheirOwnerOnly)
{
    auto mode = [](const QString& path) {
        struct stat status {};
        return stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 0777) : -1;
    };
    const QString file = CSettingsAccess::FileName();
    const QString folder = QFileInfo(file).absolutePath();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    {
        TMainForm form;
        form.StmFrame->Url->setText("http://user:secret@127.0.0.1:1/a.flv");
        form.OnSave();
    }
    EXPECT_EQ(Stored("FileSource").toString(), "http://user:secret@127.0.0.1:1/a.flv");
    EXPECT_EQ(mode(file), 0600);
    EXPECT_EQ(mode(folder), 0700);
    // A file an earlier build left readable by all is taken back at the next save.
    ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                QFile::ReadOther));
    TMainForm form;
    form.OnSave();
    EXPECT_EQ(mode(file), 0600);
}

// Without a display the program says in one line what it needs, rather than letting Qt abort.
TEST(NoDisplay, ProgramSaysWhatItNeedsAndEndsAtOnce)
{
    int spare = 4000;
    while (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(spare)))
        ++spare;
    const std::pair<QString, QString> cases[] = {
        {"", ""}, {QString(":%1").arg(spare), ""}, {QString(":%1").arg(spare), "xcb"}};
    for (const auto& [display, platform] : cases) {
        SCOPED_TRACE("DISPLAY=" + display.toStdString() + " QT_QPA_PLATFORM=" + platform.toStdString());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        environment.remove("WAYLAND_DISPLAY");
        environment.remove("DISPLAY");
        if (!display.isEmpty())
            environment.insert("DISPLAY", display);
        if (!platform.isEmpty())
            environment.insert("QT_QPA_PLATFORM", platform);
        QProcess castdeck;
        castdeck.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        castdeck.start(QCoreApplication::applicationDirPath() + "/castdeck", {});
        ASSERT_TRUE(castdeck.waitForFinished(30000));
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(castdeck.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(castdeck.exitCode(), 0);
        EXPECT_EQ(castdeck.readAllStandardError().toStdString(), std::string(kNoDisplayText) + "\n");
        EXPECT_TRUE(castdeck.readAllStandardOutput().isEmpty());
    }
}

// The pull stream is served on the first address the pages list, and ffmpeg reads it from there. The
// address belongs to an interface of the test's own, in a network namespace the test makes, so that
// no stream goes to an address of the machine's real network.
TEST_F(Window, PullStreamIsServedOnTheFirstListedAddress)
{
    constexpr const char* kOwnAddress = "10.213.7.1";
    if (!qEnvironmentVariableIsSet("CASTDECK_OWN_NETWORK")) {
        QByteArray output;
        QProcess probe;
        probe.start("unshare", {"--net", "--map-root-user", "true"});
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
            GTEST_SKIP() << "no network namespace can be made here";
        // Loopback, and one interface with an address others could reach.
        const QString setUp = QString("ip link set lo up && ip link add castdeck0 type veth peer name castdeck1 && "
                                      "ip addr add %1/24 dev castdeck0 && ip link set castdeck0 up && "
                                      "ip link set castdeck1 up || exit 77; exec \"$0\" --gtest_filter=%2")
                                  .arg(kOwnAddress, "Window.PullStreamIsServedOnTheFirstListedAddress");
        QProcess inside;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("CASTDECK_OWN_NETWORK", "1");
        inside.setProcessEnvironment(environment);
        inside.setProcessChannelMode(QProcess::MergedChannels);
        inside.start("unshare",
                     {"--net", "--map-root-user", "sh", "-c", setUp, QCoreApplication::applicationFilePath()});
        ASSERT_TRUE(WaitFor([&] { return inside.state() == QProcess::NotRunning; }, 240000));
        output = inside.readAll();
        if (inside.exitCode() == 77)
            GTEST_SKIP() << "no interface can be made in a network namespace here: " << output.toStdString();
        EXPECT_EQ(inside.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }

    EXPECT_EQ(LocalIPv4Addresses(), (std::vector<std::string>{kOwnAddress, "127.0.0.1"}));
    QTemporaryDir folder;
    const QString picture = folder.filePath("picture.png");
    QByteArray made;
    ASSERT_TRUE(pagetest::Run("convert", {"-size", "320x240", "gradient:red-blue", picture}, &made))
        << made.constData();

    TMainForm form;
    // Untouched, the pull page offers the first listed address.
    ASSERT_EQ(form.PullFrame->GetHost(), kOwnAddress);
    const int port = testkit::FreePort();
    form.PullFrame->Port->setValue(port);
    form.NetFrame->WebServer->setChecked(false);
    form.StmFrame->Video->setChecked(true);
    form.StmFrame->V3->setChecked(true);
    form.StmFrame->Picture->setText(picture);
    form.OnStart();
    ASSERT_TRUE(form.stream.Running());
    EXPECT_STREQ(form.stream.params.host, kOwnAddress);
    const QString url = QString("http://%1:%2/stream.flv").arg(kOwnAddress).arg(port);
    EXPECT_EQ(form.PullFrame->GetStreamUrl(), url.toStdString());

    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-rw_timeout", "30000000", "-i", url, "-frames:v", "5", "-f", "framecrc", "-"});
    ASSERT_TRUE(WaitFor([&] { return ffmpeg.state() == QProcess::NotRunning; }, 120000));
    const QByteArray frames = ffmpeg.readAllStandardOutput();
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    int read = 0;
    for (const QByteArray& line : frames.split('\n'))
        read += !line.isEmpty() && !line.startsWith('#');
    EXPECT_EQ(read, 5) << frames.toStdString();
    EXPECT_TRUE(form.error->text().isEmpty()) << form.error->text().toStdString();
    form.OnStart();
    EXPECT_FALSE(form.stream.Running());
}

TEST_F(Window, WronglyTypedValueEndsOnlyThatPagesLoad)
{
    struct Case {
        Values stored;
        bool preview, autostart, autorun;
    };
    const Case cases[] = {
        {{{"Preview", 1}, {"Autostart", 1}, {"Autorun", 1}}, true, true, true},
        {{{"Preview", 1}, {"Autostart", "yes"}, {"Autorun", 1}}, true, false, false},
        {{{"Preview", "1x"}, {"Autostart", 1}, {"Autorun", 1}}, false, false, false},
        {{{"Autostart", 1}, {"Autorun", 1}}, false, false, false},
        {{{"Preview", 7}, {"Autostart", 0}}, true, false, false},
    };
    for (const Case& c : cases) {
        ClearStored();
        Values values = c.stored;
        // Push mode and a wrongly typed push port: the push page stops there, the others load.
        values.push_back({"NetworkMode", 0});
        values.push_back({"PushHost", "relay.local"});
        values.push_back({"PushPort", "eighty"});
        SetStored(values);
        TMainForm form;
        EXPECT_EQ(form.Preview->isChecked(), c.preview);
        EXPECT_EQ(form.Autostart->isChecked(), c.autostart);
        EXPECT_EQ(form.Autorun->isChecked(), c.autorun);
        EXPECT_TRUE(form.NetFrame->PushButton->isChecked());
        EXPECT_EQ(form.PushFrame->GetHost(), "relay.local");
        EXPECT_EQ(form.PushFrame->GetPort(), TPushFrm::kDefaultPort);
    }
}

TEST_F(Window, AutorunEntryIsWrittenAtASaveAndRemovedWhenCleared)
{
    TMainForm form;
    form.Autorun->setChecked(true);
    EXPECT_FALSE(QFile::exists(autorun::EntryPath()));  // not before a save
    form.OnSave();
    QFile entry(autorun::EntryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    QByteArray text = entry.readAll();
    entry.close();
    EXPECT_TRUE(text.contains("Name=Norvane Castdeck\n"));
    EXPECT_TRUE(text.contains("Exec=" + autorun::ExecLine(QCoreApplication::applicationFilePath()).toUtf8() + "\n"));
    EXPECT_TRUE(text.contains(QCoreApplication::applicationFilePath().toUtf8()));

    form.Autorun->setChecked(false);
    form.OnSave();
    EXPECT_FALSE(QFile::exists(autorun::EntryPath()));
    form.OnSave();  // a second save with it cleared changes nothing
    EXPECT_FALSE(QFile::exists(autorun::EntryPath()));
    EXPECT_EQ(Stored("Autorun").toInt(), 0);
}

TEST(AutorunExec, PathIsQuotedSoNoCharacterSplitsOrExpandsIt)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/castdeck/castdeck", "\"/opt/castdeck/castdeck\""},
        {"/home/a b/castdeck", "\"/home/a b/castdeck\""},
        {"/x/\"q\"/c", "\"/x/\\\\\"q\\\\\"/c\""},
        {"/x/$HOME/c", "\"/x/\\\\$HOME/c\""},
        {"/x/`id`/c", "\"/x/\\\\`id\\\\`/c\""},
        {"/x/100%/c", "\"/x/100%%/c\""},
        {"/x/a\\b", "\"/x/a\\\\\\\\b\""},
        {"/x/a\nExec=evil", "\"/x/a\\nExec=evil\""},
    };
    for (auto [path, exec] : cases)
        EXPECT_EQ(autorun::ExecLine(path).toStdString(), exec) << path;
}

// The status line: a worker that reports while the GUI thread joins it must not deadlock, and its
// last text shows once the GUI thread runs again.
TEST_F(Window, StatusReportsFromAWorkerNeverWaitForTheGuiThread)
{
    TMainForm form;
    UseLoopback(form);
    form.NetFrame->WebServer->setChecked(false);
    form.OnStart();
    ASSERT_NE(form.stream.params.errorHandler, nullptr);
    CErrorHandler* reporter = form.stream.params.errorHandler;
    std::thread worker([reporter] {
        for (int i = 0; i < 200; ++i) {
            std::u16string text = u"report " + std::u16string(1, char16_t(u'0' + i % 10));
            reporter->Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(text.c_str()));
        }
        reporter->Report(CErrorHandler::kText, reinterpret_cast<intptr_t>(u"last report"));
    });
    worker.join();  // the GUI thread blocks here, as a stop's join does
    EXPECT_TRUE(WaitFor([&] { return form.error->text() == "last report"; }, 10000));
    form.OnStart();
    // The next start clears the line.
    form.OnStart();
    EXPECT_EQ(form.error->text(), "");
    form.OnStart();
}

// The host's prompts, reached by name like a plug-in does, from a worker thread.
TEST_F(Window, PromptsFromAWorkerAreAnsweredOnTheGuiThreadAndCancelledByAStop)
{
    TMainForm form;
    hostprompts::Resume();
    // Answered: the dialog runs on the GUI thread and the worker gets the texts.
    {
        std::atomic<int> answer{-1};
        char user[16] = {}, password[16] = {};
        // The dialog runs its own loop on this thread: it is filled in from a timer inside that loop.
        QTimer fill;
        fill.setInterval(20);
        QObject::connect(&fill, &QTimer::timeout, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            auto name = dialog ? dialog->findChild<QLineEdit*>("UserName") : nullptr;
            if (!name)
                return;
            fill.stop();
            name->setText("viewer");
            dialog->findChild<QLineEdit*>("Password")->setText("a much too long secret");
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        });
        fill.start();
        std::thread worker([&] { answer = AskHostCredentials("http://127.0.0.1:1", user, password, sizeof user); });
        EXPECT_TRUE(WaitFor([&] { return answer != -1; }, 20000));
        worker.join();
        EXPECT_EQ(answer, 1);
        EXPECT_STREQ(user, "viewer");
        EXPECT_STREQ(password, "a much too long");  // cut to the caller's room
    }
    // Pending while a stop comes: answered 0, so the join that follows cannot hang.
    {
        std::atomic<int> answer{-1};
        char user[16] = {}, password[16] = {};
        std::thread worker([&] { answer = AskHostCredentials("http://127.0.0.1:1", user, password, sizeof user); });
        // The request is queued; the GUI thread does not serve it.
        EXPECT_TRUE(testkit::Eventually([] { return hostprompts::Waiting() == 1; }));
        form.StopStreaming();
        worker.join();
        EXPECT_EQ(answer, 0);
        // While stopping, further prompts from workers are refused at once.
        std::thread late([&] { answer = AskHostCredentials("x", user, password, sizeof user); });
        late.join();
        EXPECT_EQ(answer, 0);
        QCoreApplication::processEvents();
    }
    // The message box from a worker returns once it is dismissed.
    {
        std::atomic<bool> returned{false};
        hostprompts::Resume();
        std::thread worker([&] {
            ShowHostMessage("Cannot load library libavcodec.so", "Error");
            returned = true;
        });
        AnswerNextBox("Cannot load library", "OK");
        EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 20000));
        worker.join();
    }
}

// Pictures of every page for a person to look at.
TEST_F(Window, ScreenshotOfEveryPage)
{
    TMainForm form;
    form.show();
    for (int page = 0; page < TMainForm::kPages; ++page) {
        form.currentPage = page;
        form.ShowPage(page);
        QCoreApplication::processEvents();
        QString path = ScreenshotPath(QString("page-%1.png").arg(page));
        EXPECT_TRUE(form.grab().save(path)) << path.toStdString();
    }
}

}  // namespace
