// The wizard walk's program: a private Xvfb started before the Qt application, so that the program's
// window, its preview panel and the windows it lists are real X windows; openbox on it; a settings
// store of its own.
#include "pagetest.h"
#include "wizardtest.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The display number Xvfb writes once it takes clients; empty when it does not come up in time.
std::string StartXvfb(pid_t& pid)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        pid = 0;
    close(fds[1]);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    while (pid > 0 && number.find('\n') == std::string::npos && poll(&wait, 1, 60000) > 0) {
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, size_t(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos)
        return {};
    return ":" + number.substr(0, number.find('\n'));
}

void End(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    pid_t xvfb = 0;
    std::string display = listing ? std::string() : StartXvfb(xvfb);
    if (display.empty()) {
        wizardtest::xProblem = listing ? "" : "Xvfb does not start";
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("DISPLAY");
    } else {
        qputenv("DISPLAY", display.c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    int result = 0;
    {
        QApplication application(argc, argv);
        QProcess windowManager;
        if (!display.empty()) {
            windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            windowManager.start("openbox", {"--sm-disable"});
            if (!windowManager.waitForStarted(20000) || !pagetest::WaitFor(pagetest::WindowManagerReady, 60000))
                wizardtest::xProblem = "openbox does not come up";
        }
        testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        if (windowManager.state() != QProcess::NotRunning) {
            windowManager.terminate();
            if (!windowManager.waitForFinished(10000))
                windowManager.kill();
            windowManager.waitForFinished(5000);
        }
    }
    End(xvfb);
    return result;
}
