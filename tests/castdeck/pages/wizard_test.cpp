// The wizard walked end to end for each video kind this machine can feed and each audio kind: every
// page is filled through its controls, Start is pressed, ffprobe decodes the pull stream, and Stop
// leaves nothing running. The source files are made by ImageMagick and ffmpeg at test time; the
// camera is an MJPEG server on loopback; the window is one of the test's own, picked from the list.
#include "mainform.h"
#include "netframe.h"
#include "pagetest.h"
#include "platform/dynlib.h"
#include "pullframe.h"
#include "streamsframe.h"
#include "testkit.h"
#include "wizardtest.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using pagetest::WaitFor;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// The kernel keeps one directory per live thread under /proc/self/task, so counting them also
// includes threads started by plug-ins and libraries in this process.
int ThreadCount() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// Tries a real TCP connection and drops it at once without sending a byte. The test uses it in
// both directions: to wait until the pull server listens after Start, and until the port refuses
// again after Stop.
bool Accepts(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(s);
    return connected;
}

// A network camera on loopback: any request gets an endless multipart MJPEG stream of one picture.
class MjpegCamera {
public:
    // Fills the listener, the port and then the accept thread, in that order. If bind or listen
    // fails, the port stays 0 and no thread starts, so the caller must check Port() before using
    // it.
    explicit MjpegCamera(QByteArray jpeg) : jpeg_(std::move(jpeg))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address still has port 0 here, which asks the kernel for any free port; getsockname
        // below then reads back the one it chose.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 8) != 0)
            return;
        socklen_t size = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    // The order matters: the accept thread is joined first, because it is the one that appends to
    // clients_. Only then can the list be walked and each client joined, and the listener is
    // closed once nobody polls it.
    ~MjpegCamera()
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& client : clients_)
            client.join();
        close(listener_);
    }
    int Port() const { return port_; }

private:
    void Accept()
    {
        while (!stop_) {
            // Polling with a 100 ms limit instead of blocking in accept lets the loop see stop_
            // soon after the destructor sets it, even when no client ever connects.
            pollfd wait{listener_, POLLIN, 0};
            if (poll(&wait, 1, 100) <= 0)
                continue;
            int client = accept(listener_, nullptr, nullptr);
            // Each client gets its own thread, so one slow reader doesn't hold up the next
            // connection.
            if (client >= 0)
                clients_.emplace_back([this, client] { Serve(client); });
        }
    }
    void Serve(int client)
    {
        // One second bounds on both directions: a client that sends no request or stops reading
        // can't keep this thread, and so the destructor's join, waiting for ever.
        timeval bound{1, 0};
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        // The request is read once and its content ignored, so the path in the camera's URL is
        // free to be anything.
        char request[4096];
        (void)recv(client, request, sizeof(request), 0);
        QByteArray head = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n";
        // MSG_NOSIGNAL turns a viewer that has hung up into a failed send; without it SIGPIPE
        // would end the whole test program.
        bool ok = send(client, head.constData(), size_t(head.size()), MSG_NOSIGNAL) == head.size();
        while (ok && !stop_) {
            QByteArray part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                              QByteArray::number(jpeg_.size()) + "\r\n\r\n" + jpeg_ + "\r\n";
            // A failed or short send ends the stream, since a part cut in the middle would put the
            // boundaries out of step for the reader.
            ok = send(client, part.constData(), size_t(part.size()), MSG_NOSIGNAL) == part.size();
            // The pause holds the stream to at most about ten pictures a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(client);
    }

    QByteArray jpeg_;
    int listener_ = -1;
    int port_ = 0;
    // Set by the destroying thread and read by the accept and client threads, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Appended to by the accept thread alone, and read by the destructor after that thread is
    // joined, so it needs no lock.
    std::vector<std::thread> clients_;
};

// One X window of the test's own, to be picked from the window list.
class TestWindow {
public:
    // Opens its own connection to the server named by DISPLAY, apart from Qt's. Without a server
    // Id() stays 0, which the test asserts against.
    explicit TestWindow(const char* title) : display_(XOpenDisplay(nullptr))
    {
        if (!display_)
            return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 200, 150, 320, 240, 0, 0, 0x3070c0);
        XStoreName(display_, window_, title);
        XMapWindow(display_, window_);
        // Xlib buffers requests; the sync makes the server handle the create, name and map before
        // the constructor returns.
        XSync(display_, False);
    }
    ~TestWindow()
    {
        if (!display_)
            return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    Window Id() const { return window_; }

private:
    Display* display_;
    Window window_ = 0;
};

// Says what material a walk needs and which control receives it. It is separate from the video
// kind because Screen and Window share kind 6 and differ only in whether a row of the window list
// is picked.
enum class Source { Picture, Media, Flv, Screen, Window, Camera };

// One row of the table. videoKind is the one-based number of the radio button on the Video tab and
// also what GetVideoKind() must return; plugin is the file whose absence skips the walk.
struct Walk {
    const char* name;
    Source source;
    int videoKind;
    bool audioFile;
    const char* plugin;
};

// Each name becomes a test name suffix and part of the screenshot file names, so it must be unique
// and made of letters, digits or underscores.
const Walk kWalks[] = {
    {"Picture", Source::Picture, 3, false, "picturesource.so"},
    {"PictureWithAudioFile", Source::Picture, 3, true, "picturesource.so"},
    {"MediaFile", Source::Media, 4, false, "moviesource.so"},
    {"FlvFile", Source::Flv, 2, false, "flvsource.so"},
    {"Screen", Source::Screen, 6, true, "screensource.so"},
    {"PickedWindow", Source::Window, 6, false, "screensource.so"},
    {"Camera", Source::Camera, 5, true, "camerasource.so"},
};

// GoogleTest finds this by argument lookup and prints the walk's name in its messages instead of
// the bytes of the struct.
void PrintTo(const Walk& walk, std::ostream* out) { *out << walk.name; }

// In both arrays slot 0 is video and slot 1 is audio. A stream that ffprobe didn't report leaves
// its codec null and its frame count 0.
struct Probed {
    bool ran = false;
    QString codec[2];  // video, audio
    int frames[2] = {0, 0};
    QByteArray output;
    QByteArray errors;
};

// ffprobe reads about three seconds of the live stream and decodes it.
Probed Probe(const QString& url)
{
    Probed probed;
    QProcess ffprobe;
    // The -rw_timeout value is in microseconds, so 30 seconds of silence on the connection ends
    // ffprobe by itself, well before the 120 second wait below gives up and kills it.
    ffprobe.start("ffprobe", {"-v", "error", "-rw_timeout", "30000000", "-read_intervals", "%+3", "-count_frames",
                              "-show_entries", "stream=codec_type,codec_name,nb_read_frames", "-of", "json", url});
    if (!WaitFor([&] { return ffprobe.state() == QProcess::NotRunning; }, 120000)) {
        ffprobe.kill();
        ffprobe.waitForFinished(5000);
        return probed;
    }
    probed.output = ffprobe.readAllStandardOutput();
    probed.errors = ffprobe.readAllStandardError();
    // Both checks are needed: a crashed process has no meaningful exit code, and a normal exit can
    // still report an error.
    probed.ran = ffprobe.exitStatus() == QProcess::NormalExit && ffprobe.exitCode() == 0;
    const QJsonArray streams = QJsonDocument::fromJson(probed.output).object().value("streams").toArray();
    for (const QJsonValue& value : streams) {
        QJsonObject stream = value.toObject();
        int which = stream.value("codec_type").toString() == "video" ? 0 : 1;
        probed.codec[which] = stream.value("codec_name").toString();
        // ffprobe writes nb_read_frames as a JSON string, so it goes through toString() first;
        // text that isn't a number gives 0, which fails the frame count check.
        probed.frames[which] = stream.value("nb_read_frames").toString().toInt();
    }
    return probed;
}

class WizardWalk : public testing::TestWithParam<Walk> {
protected:
    // A skip here keeps the test body from running, so a machine without an X server or a tree
    // without the needed plug-ins reports skipped walks, not failures. audiosource.so is asked for
    // only when the walk uses an audio file.
    void SetUp() override
    {
        if (!wizardtest::xProblem.empty())
            GTEST_SKIP() << "no X server: " << wizardtest::xProblem;
        pagetest::ClearStored();
        for (const char* plugin : {"castcore.so", GetParam().plugin, GetParam().audioFile ? "audiosource.so" : ""}) {
            if (*plugin && !QFile::exists(QString::fromStdString(ProgramFolder()) + plugin))
                GTEST_SKIP() << plugin << " is not built in this tree";
        }
        ASSERT_TRUE(folder_.isValid());
    }

    // The output path is appended as the last argument, where both ffmpeg and convert expect it. A
    // failed run is recorded with the program's output, but the path is returned all the same.
    QString Make(const QString& name, const QString& program, const QStringList& arguments)
    {
        QString path = folder_.filePath(name);
        QByteArray output;
        EXPECT_TRUE(pagetest::Run(program, QStringList(arguments) << path, &output)) << output.constData();
        return path;
    }
    QString Ffmpeg(const QString& name, const QStringList& arguments)
    {
        return Make(name, "ffmpeg", QStringList{"-v", "error", "-y"} + arguments);
    }
    QString Convert(const QString& name, const QStringList& arguments)
    {
        return Make(name, QFile::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert", arguments);
    }

    // The window as the user sees it, for anyone to look at: screenshots/walk-<kind>-<step>.png.
    void Screenshot(TMainForm& window, const QString& step)
    {
        // The folder is made on demand and pending events are handled first, so that the grab
        // shows the result of the last click. grab() renders Qt's own widgets, which is why the
        // live preview is captured from the screen instead.
        QDir().mkpath(CASTDECK_SCREENSHOT_DIR);
        QCoreApplication::processEvents();
        window.grab().save(QString("%1/walk-%2-%3.png").arg(CASTDECK_SCREENSHOT_DIR, GetParam().name, step));
    }

    // The expected page is passed in because the numbers aren't consecutive: with pull chosen, the
    // walk goes 1, 2, 4.
    void Next(TMainForm& window, int expectedPage)
    {
        Click(window.NextBtn);
        ASSERT_EQ(window.currentPage, expectedPage);
        ASSERT_TRUE(window.PageFrame(expectedPage)->isVisible());
    }
    void ShowTab(TStreamFrm& page, const char* text)
    {
        // Clicks the tab bar itself rather than setting the index. A text that matches no tab
        // causes no click, and the assertion at the end then reports the tab that is still
        // current.
        QTabBar* tabs = page.PageControl->tabBar();
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->tabText(i) == text)
                QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(i).center());
        }
        ASSERT_EQ(page.PageControl->tabText(page.PageControl->currentIndex()), text);
    }
    // A click where a user clicks: on the box of a check box or radio button, in the middle of a button.
    void Click(QAbstractButton* button)
    {
        // A check box or radio button may be laid out wider than its label, where a click in the
        // middle can miss. One 200 pixels wide is clicked at x = 8, one 10 pixels wide at x = 5.
        bool boxed = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button);
        QTest::mouseClick(button, Qt::LeftButton, {},
                          boxed ? QPoint(std::min(8, button->width() / 2), button->height() / 2) : button->rect().center());
    }
    void Type(QWidget* box, const QString& text)
    {
        box->setFocus();
        // Ctrl+A selects the old content, so the typed text replaces it instead of being added to
        // it.
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, text);
    }

    // Belongs to the fixture, so the source files outlive the main window, a local of the test
    // body.
    QTemporaryDir folder_;
};

TEST_P(WizardWalk, StartStreamsWhatThePagesSayAndStopEndsEverything)
{
    const Walk& walk = GetParam();
    // Camera and target window are declared before the main window and so destroyed after it: the
    // program never loses its source while it still exists.
    std::unique_ptr<MjpegCamera> camera;
    std::unique_ptr<TestWindow> target;
    QString sourceText;
    switch (walk.source) {
    case Source::Picture:
        sourceText = Convert("still.png", {"-size", "320x240", "gradient:red-blue"});
        break;
    case Source::Media:
        // Thirty seconds at 10 frames a second gives 300 frames, far more than the three seconds
        // or so that ffprobe reads.
        sourceText = Ffmpeg("movie.avi", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=22050", "-t", "30", "-c:v", "mjpeg",
                                          "-c:a", "pcm_s16le"});
        break;
    case Source::Flv:
        sourceText = Ffmpeg("clip.flv", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=22050", "-t", "30", "-c:v", "flv", "-c:a",
                                         "libmp3lame", "-ar", "22050"});
        break;
    case Source::Camera: {
        QFile jpeg(Convert("frame.jpg", {"-size", "320x240", "gradient:green-white"}));
        ASSERT_TRUE(jpeg.open(QIODevice::ReadOnly));
        camera = std::make_unique<MjpegCamera>(jpeg.readAll());
        ASSERT_GT(camera->Port(), 0);
        sourceText = QString("http://%1:%2/cam.mjpg").arg(kLoopback).arg(camera->Port());
        break;
    }
    case Source::Window:
        target = std::make_unique<TestWindow>("Grab me");
        ASSERT_NE(target->Id(), 0u);
        break;
    case Source::Screen:
        break;
    }
    QString song;
    if (walk.audioFile)
        song = Ffmpeg("song.mp3", {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=22050", "-t", "30", "-c:a",
                                   "libmp3lame"});

    TMainForm window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Network: pull, without the player server.
    Next(window, 1);
    Click(window.NetFrame->PullButton);
    Screenshot(window, "1-network");
    // A click toggles the box, so it is clicked only when it is checked.
    if (window.NetFrame->WebServer->isChecked())
        Click(window.NetFrame->WebServer);
    ASSERT_FALSE(window.NetFrame->IsWebServerEnabled());

    // Pull sink: loopback and a free port. Viewers must never be served on another address here.
    Next(window, 2);
    int host = window.PullFrame->Host->findText(kLoopback);
    if (host < 0)
        GTEST_SKIP() << "this machine lists no address " << kLoopback;
    window.PullFrame->Host->setCurrentIndex(host);
    const int port = testkit::FreePort();
    Type(window.PullFrame->Port, QString::number(port));
    // Confirms that the control accepted the typed digits; the later connection checks and the
    // probe all rely on this port.
    ASSERT_EQ(window.PullFrame->GetPort(), port);
    Screenshot(window, "2-pull");

    // Sources.
    Next(window, 4);
    TStreamFrm& sources = *window.StmFrame;
    Click(sources.Video);
    ShowTab(sources, "Video");
    QRadioButton* radios[] = {sources.V1, sources.V2, sources.V3, sources.V4, sources.V5, sources.V6};
    // The kind counts from 1 and the array from 0: kind 4, the media file, presses radios[3],
    // which is V4.
    Click(radios[walk.videoKind - 1]);
    switch (walk.source) {
    case Source::Picture:
        Type(sources.Picture, sourceText);
        break;
    case Source::Media:
        Type(sources.Media, sourceText);
        break;
    case Source::Flv:
        Type(sources.Url, sourceText);
        break;
    case Source::Camera:
        Type(sources.Camera->lineEdit(), sourceText);
        break;
    case Source::Window: {
        // Right click, Refresh, then a click on the window's row.
        ASSERT_TRUE(WaitFor([&] {
            // Refresh is triggered again on each try, since the new window may not be listed the
            // first time.
            sources.PopupMenu1->findChild<QAction*>("Refresh1")->trigger();
            return !sources.WindowsList->findItems("Grab me", Qt::MatchExactly).isEmpty();
        }));
        QTableWidgetItem* row = sources.WindowsList->findItems("Grab me", Qt::MatchExactly).first();
        // Scrolling comes first because the item's rectangle is relative to the viewport; a row
        // outside the visible part would give a point that the click can't reach.
        sources.WindowsList->scrollToItem(row);
        QTest::mouseClick(sources.WindowsList->viewport(), Qt::LeftButton, {},
                          sources.WindowsList->visualItemRect(row).center());
        ASSERT_EQ(sources.SelectedWindow(), WindowHandle(target->Id()));
        break;
    }
    case Source::Screen:
        // With no row picked the selection is 0, and the same 0 must arrive in grabWindow after
        // Start.
        ASSERT_EQ(sources.SelectedWindow(), 0u);
        break;
    }
    if (walk.audioFile) {
        ShowTab(sources, "Streams");
        Click(sources.Audio);
        ShowTab(sources, "Audio");
        Click(sources.A2);
        Type(sources.AudioMedia, song);
    }
    ShowTab(sources, "Video");
    Screenshot(window, "4-video-source");
    if (walk.audioFile) {
        ShowTab(sources, "Audio");
        Screenshot(window, "4-audio-source");
    }
    ASSERT_EQ(sources.GetVideoKind(), walk.videoKind);
    // Pressing A2 must read back as kind 2; a walk that never ticks Audio must read back as 0.
    ASSERT_EQ(sources.GetAudioKind(), walk.audioFile ? 2 : 0);

    // Video, audio and logo pages as they come; then the Controls page.
    for (int page : {5, 6, 7, 8})
        Next(window, page);
    ASSERT_TRUE(window.StartBtn->isEnabled());
    // The media file is the source that draws a preview: the user ticks it to watch the stream here.
    const bool preview = walk.source == Source::Media;
    if (preview)
        Click(window.Preview);
    ASSERT_EQ(window.Preview->isChecked(), preview);

    // Taken after the pages are filled and just before Start, so that threads already running,
    // such as the camera's accept thread, count as part of the baseline.
    const int threadsBefore = ThreadCount();
    Click(window.StartBtn);
    // From here the checks compare the record handed to the plug-ins with what was entered on the
    // pages.
    ASSERT_TRUE(window.IsRunning());
    EXPECT_EQ(window.StartBtn->text(), "&Stop");
    EXPECT_EQ(window.stream.params.port, port);
    EXPECT_STREQ(window.stream.params.host, kLoopback);
    if (walk.source == Source::Window) {
        EXPECT_EQ(window.stream.params.grabWindow, WindowHandle(target->Id()));
    }
    if (walk.source == Source::Screen) {
        EXPECT_EQ(window.stream.params.grabWindow, 0u);
    }

    ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, 30000)) << "nobody listens on " << port;
    Screenshot(window, "8-streaming");
    if (preview) {
        // The source draws into the Renderer panel's own X window, so only the X server's pixels show
        // it: some pixel there stops being the panel's black once the pictures come.
        QImage shown;
        // Looks at every fourth pixel in both directions, 80 by 60 points for a 320 by 240 panel,
        // and stops at the first with a grey value above 40. An empty grab has no rows, returns
        // false and is tried again.
        auto drawn = [&] {
            shown = QGuiApplication::primaryScreen()->grabWindow(window.Renderer->winId()).toImage();
            for (int y = 0; y < shown.height(); y += 4) {
                for (int x = 0; x < shown.width(); x += 4) {
                    if (qGray(shown.pixel(x, y)) > 40)
                        return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(WaitFor(drawn, 30000)) << "the preview never showed in the Controls page";
        QDir().mkpath(CASTDECK_SCREENSHOT_DIR);
        QGuiApplication::primaryScreen()->grabWindow(window.winId()).save(
            QString("%1/controls-streaming-preview.png").arg(CASTDECK_SCREENSHOT_DIR));
    }
    Probed probed = Probe(QString("http://%1:%2/stream.flv").arg(kLoopback).arg(port));
    EXPECT_TRUE(probed.ran) << (probed.output + probed.errors).constData();
    EXPECT_EQ(probed.codec[0], "flv1") << (probed.output + probed.errors).constData();
    EXPECT_GT(probed.frames[0], 0) << (probed.output + probed.errors).constData();
    // Audio is checked only where the walk chose an audio file. The movie and FLV clips carry a
    // sine track too, but their walks leave audio off.
    if (walk.audioFile) {
        EXPECT_EQ(probed.codec[1], "mp3") << (probed.output + probed.errors).constData();
        EXPECT_GT(probed.frames[1], 0) << (probed.output + probed.errors).constData();
    }
    EXPECT_TRUE(window.error->text().isEmpty()) << window.error->text().toStdString();

    // The same button starts and stops, as its text shows.
    Click(window.StartBtn);
    EXPECT_FALSE(window.IsRunning());
    EXPECT_FALSE(window.stream.Running());
    EXPECT_EQ(window.StartBtn->text(), "&Start");
    const StreamParams zero{};
    // Compares the whole record byte by byte, so a field added to StreamParams must also be back
    // at zero after a stop, pointers included.
    EXPECT_EQ(std::memcmp(&window.stream.params, &zero, sizeof(zero)), 0) << "the record is not all zeros";
    EXPECT_TRUE(WaitFor([&] { return !Accepts(port); }, 30000)) << "the pull server still listens";
    // Uses "at most" because threads from before the start may have ended meanwhile. In the camera
    // walk the camera's client threads count too; they end when a send to the closed connection
    // fails.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore; }, 60000))
        << ThreadCount() << " threads after the stop, " << threadsBefore << " before the start";
}

INSTANTIATE_TEST_SUITE_P(Kinds, WizardWalk, testing::ValuesIn(kWalks),
                         [](const testing::TestParamInfo<Walk>& info) { return std::string(info.param.name); });

}  // namespace
