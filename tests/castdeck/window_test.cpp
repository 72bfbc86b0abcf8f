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
#include "numberbox.h"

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
#include <functional>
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

// Starts the pages cannot make leave the window idle, with the reason on the status line: a media file
// with an audio source, and texts longer than their record fields (a real picture whose path has 300
// characters, a relay host of 300 characters), which would otherwise be opened cut.
TEST_F(Window, StartsThePagesCannotMakeAreRefusedWithAText)
{
    QTemporaryDir folder;
    const QString deep = folder.filePath(QString(200, 'd'));
    ASSERT_TRUE(QDir().mkpath(deep));
    QString picture = deep + "/" + QString(300 - deep.size() - 1 - 4, 'p') + ".png";
    ASSERT_EQ(picture.size(), 300);
    QByteArray made;
    ASSERT_TRUE(pagetest::Run("convert", {"-size", "32x24", "xc:red", picture}, &made)) << made.constData();

    struct Case {
        const char* what;
        std::function<void(TMainForm&)> set;
        std::string text;
    };
    const Case cases[] = {
        {"media file with audio",
         [](TMainForm& form) {
             form.StmFrame->V4->setChecked(true);
             form.StmFrame->Audio->setChecked(true);
         },
         kKindsConflictText},
        {"300-character picture path",
         [&](TMainForm& form) {
             form.StmFrame->V3->setChecked(true);
             form.StmFrame->Picture->setText(picture);
         },
         "Cannot start: the picture path is longer than the 259 characters a stream takes."},
        {"300-character relay host",
         [](TMainForm& form) {
             form.NetFrame->PushButton->setChecked(true);
             form.PushFrame->Host->setText(QString(300, 'r'));
         },
         "Cannot start: the push host is longer than the 259 characters a stream takes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMainForm form;
        UseLoopback(form);
        form.NetFrame->WebServer->setChecked(false);
        form.StmFrame->Video->setChecked(true);
        c.set(form);
        form.OnStart();
        EXPECT_FALSE(form.stream.Running());
        EXPECT_TRUE(AllZero(form.stream.params));
        EXPECT_EQ(form.runningFlag, 0);
        EXPECT_EQ(form.error->text().toStdString(), c.text);
        EXPECT_EQ(form.StartBtn->text(), "&Start");
        EXPECT_TRUE(form.StmFrame->isEnabled());
    }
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

// Store by its shortcut leaves the focus in the box being typed into: what the box shows once Store
// has run is what was stored, whether the typed text was a number within the range or not.
TEST_F(Window, StoreByShortcutStoresWhatTheFocusedBoxShows)
{
    struct Case {
        int page;
        TNumberBox* (*box)(TMainForm&);
        const char* stored;
        const char* typed;
        int shown;  // after Store
    };
    const Case cases[] = {
        {5, [](TMainForm& f) { return f.VidFrame->FrameRate; }, "VideoFrameRate", "12", 12},
        {5, [](TMainForm& f) { return f.VidFrame->FrameRate; }, "VideoFrameRate", "45", 5},
        {5, [](TMainForm& f) { return f.VidFrame->FrameRate; }, "VideoFrameRate", "-1", 5},
        {5, [](TMainForm& f) { return f.VidFrame->KeyFrame; }, "KeyFrameRate", "100", 100},
        {5, [](TMainForm& f) { return f.VidFrame->KeyFrame; }, "KeyFrameRate", "-16", 16},
        {1, [](TMainForm& f) { return f.NetFrame->Port; }, "VidpanePort", "9000", 9000},
        {1, [](TMainForm& f) { return f.NetFrame->Port; }, "VidpanePort", "18080", 8080},
        {2, [](TMainForm& f) { return f.PullFrame->Port; }, "PullPort", "8081", 8081},
        {3, [](TMainForm& f) { return f.PushFrame->Port; }, "PushPort", "10001", 8088},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " typed \"" + c.typed + "\"");
        ClearStored();
        TMainForm form;
        form.show();
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        if (c.page == 3)
            form.NetFrame->PushButton->setChecked(true);
        form.currentPage = c.page;
        form.ShowPage(c.page);
        TNumberBox* box = c.box(form);
        box->setFocus();
        ASSERT_TRUE(WaitFor([&] { return box->hasFocus(); }, 10000));
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, c.typed);
        QTest::keyClick(box, Qt::Key_O, Qt::AltModifier);
        ASSERT_TRUE(WaitFor([&] { return Stored(c.stored).isValid(); }, 10000));
        EXPECT_TRUE(box->hasFocus());
        EXPECT_EQ(box->text().toStdString(), std::to_string(c.shown));
        EXPECT_EQ(Stored(c.stored).toInt(), c.shown);
    }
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
    // Loopback, and one interface with an address others could reach.
    if (!InOwnNetwork(QString("ip link add castdeck0 type veth peer name castdeck1 && ip addr add %1/24 dev "
                              "castdeck0 && ip link set castdeck0 up && ip link set castdeck1 up")
                          .arg(kOwnAddress)))
        return;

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

// Listening TCP sockets of this network namespace (state 0A in the kernel's tables).
static int ListeningSockets()
{
    int listening = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            listening += fields.size() > 3 && fields[3] == "0A";
        }
    }
    return listening;
}

// A pull address nobody could find the stream at: a stored host index past the list (the host text is
// empty) or port 0. Autostart starts the stream on its own; castdeck hands the empty text and the port
// over as they are, the engine refuses to listen and says so on the status line, and nothing listens on
// any address or port. In a network namespace of the test's own, so that a listener on every address
// would be seen by no other network.
TEST_F(Window, PullSinkWithoutAnAddressOrAPortListensNowhereAndSaysSo)
{
    if (!InOwnNetwork())
        return;
    struct Case {
        const char* what;
        int pullHost;
        int pullPort;
        const char* host;  // what the record holds
    };
    const Case cases[] = {
        {"host index past the list", 40, testkit::FreePort(), ""},
        {"port 0", 0, 0, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearStored();
        SetStored({{"NetworkMode", 1}, {"VidpaneHost", "127.0.0.1"}, {"VidpanePort", 8080}, {"Vidpane", 0},
                   {"PullHost", c.pullHost}, {"PullPort", c.pullPort}, {"MaxConnections", 0}, {"Preview", 0},
                   {"Autostart", 1}, {"Autorun", 0}});
        TMainForm form;
        form.StmFrame->Video->setChecked(false);
        form.StmFrame->Audio->setChecked(false);
        form.show();
        ASSERT_TRUE(form.stream.Running());
        EXPECT_STREQ(form.stream.params.host, c.host);
        EXPECT_EQ(form.stream.params.port, c.pullPort);
        EXPECT_TRUE(WaitFor([&] { return !form.error->text().isEmpty(); }, 20000));
        EXPECT_EQ(ListeningSockets(), 0);
        form.OnStart();
        EXPECT_FALSE(form.stream.Running());
    }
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
