/*
 * Helpers for tests that drive the main form's window: they point it at loopback ports, press a
 * button in a modal message box and build screenshot paths. A test can also be run again inside a
 * network namespace of its own: the outer process starts its own binary under unshare with a
 * filter for the current test, and an environment variable tells the inner run to go on with the
 * body. The outer run then judges the inner one by exit code and output.
 */
#include "decktest.h"

#include "mainform.h"
#include "netframe.h"
#include "pullframe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QSpinBox>
#include <QTimer>

#include "platform/socket.h"
#include "testkit.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace decktest {
namespace {

void SelectLoopback(QComboBox* hosts)
{
    int index = hosts->findText("127.0.0.1");
    if (index < 0) {
        hosts->addItem("127.0.0.1");
        index = hosts->count() - 1;
    }
    hosts->setCurrentIndex(index);
}

// Ports of that range browsers refuse to open a page on (Chromium says net::ERR_UNSAFE_PORT): NFS,
// SIP, X11, IRC and the like.
constexpr uint16_t kBrowserRefusedPorts[] = {2049, 3659, 4045, 5060, 5061, 6000, 6566,
                                             6665, 6666, 6667, 6668, 6669, 6697};

// The player's port box ends at 10000, below the ports the kernel picks for port 0: a port in the
// box's range that nobody listens on right now, and that a browser opens.
uint16_t FreePortUpTo(int maximum)
{
    static unsigned seed = static_cast<unsigned>(getpid());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The unsigned product wraps, and the shift below drops the low bits, which vary least in
        // such a generator. With maximum 10000 the remainder is 0 to 7999, so ports run from 2000
        // to 9999; maximum must be above 2000.
        seed = seed * 1103515245u + 12345u;
        auto port = static_cast<uint16_t>(2000 + (seed >> 8) % static_cast<unsigned>(maximum - 2000));
        if (std::find(std::begin(kBrowserRefusedPorts), std::end(kBrowserRefusedPorts), port) !=
            std::end(kBrowserRefusedPorts))
            continue;
        SOCKET s = ListenTcp("127.0.0.1", port, 1);
        if (s != INVALID_SOCKET) {
            CloseSocket(s);
            return port;
        }
    }
    // Zero means that no attempt found a port.
    return 0;
}

}  // namespace

bool WaitFor(const std::function<bool()>& done, int milliseconds)
{
    return pagetest::WaitFor(done, milliseconds);
}

// Call this before the step that opens the box: a modal box holds up its caller, while the timer
// still fires in the box's event loop. Boxes that don't match are left open and polling goes on.
void AnswerNextBox(const QString& match, const QString& button)
{
    // Owned by the application until it has answered.
    auto poll = new QTimer(qApp);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, match, button] {
        auto box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || (!box->text().contains(match) && !box->windowTitle().contains(match)))
            return;
        for (QAbstractButton* b : box->buttons()) {
            if (b->text().remove('&') == button) {
                // Stopped before the click, which may run further events; deleteLater because this
                // lambda runs from the timer's own signal.
                poll->stop();
                poll->deleteLater();
                b->click();
                return;
            }
        }
    });
    poll->start();
}

QString ScreenshotPath(const QString& name)
{
    QDir().mkpath(CASTDECK_SCREENSHOT_DIR);
    return QString(CASTDECK_SCREENSHOT_DIR) + "/" + name;
}

namespace {

constexpr const char* kOwnNetworkVariable = "CASTDECK_OWN_NETWORK";
constexpr int kCannotSetUp = 77;

// The skip and assert macros return from this function only, so it is void and the test itself
// must still return.
void RunInside(const QString& setUp)
{
    QProcess probe;
    probe.start("unshare", {"--net", "--map-root-user", "true"});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QString("%1.%2").arg(test->test_suite_name(), test->name());
    QString commands = "ip link set lo up";
    if (!setUp.isEmpty())
        commands += " && " + setUp;
    // The argument after the command string becomes $0, here the test binary. Exec hands its exit
    // code straight to unshare, and 77 marks a failed set-up.
    commands += QString(" || exit %1; exec \"$0\" --gtest_filter=%2").arg(kCannotSetUp).arg(filter);
    QProcess inside;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kOwnNetworkVariable, "1");
    inside.setProcessEnvironment(environment);
    inside.setProcessChannelMode(QProcess::MergedChannels);
    inside.start("unshare",
                 {"--net", "--map-root-user", "sh", "-c", commands, QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(WaitFor([&] { return inside.state() == QProcess::NotRunning; }, 240000));
    const QByteArray output = inside.readAll();
    if (inside.exitCode() == kCannotSetUp)
        GTEST_SKIP() << "the network namespace cannot be set up here: " << output.toStdString();
    EXPECT_EQ(inside.exitCode(), 0) << output.toStdString();
    // A filter that matches nothing, or a skipped test, also exits with 0, so the count is checked
    // too.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

}  // namespace

// On false the caller must return at once: its body has already run, or been skipped, in
// RunInside.
bool InOwnNetwork(const QString& setUp)
{
    if (qEnvironmentVariableIsSet(kOwnNetworkVariable))
        return true;
    RunInside(setUp);
    return false;
}

void UseLoopback(TMainForm& form)
{
    SelectLoopback(form.PullFrame->Host);
    form.PullFrame->Port->setValue(testkit::FreePort());
    SelectLoopback(form.NetFrame->Host);
    form.NetFrame->Port->setValue(FreePortUpTo(form.NetFrame->Port->maximum()));
}

}  // namespace decktest
