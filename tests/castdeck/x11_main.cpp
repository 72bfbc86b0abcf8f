// The end-to-end tests' program: its own Xvfb (a free display picked by Xvfb itself) with openbox,
// started before the Qt application so that the window is a real X11 window with real ids, and a
// settings store of its own.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

pid_t Spawn(const char* const* argv, posix_spawn_file_actions_t* actions)
{
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return 0;
    return pid;
}

void End(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The display number Xvfb writes once it accepts clients; empty when it does not come up in time.
std::string StartXvfb(pid_t& pid)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    pid = Spawn(argv, nullptr);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos)
        return {};
    return ":" + number.substr(0, number.find('\n'));
}

bool WindowManagerReady()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool ready = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType, &type,
                                    &format, &count, &after, &data) == Success &&
                 type != None && count > 0;
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return ready;
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // Parallel test programs each start a server; one that loses a race for its display is
    // replaced by a fresh one.
    pid_t xvfb = 0, openbox = 0;
    std::string display;
    bool ready = false;
    for (int attempt = 0; attempt < 4 && !ready; ++attempt) {
        End(openbox);
        End(xvfb);
        openbox = xvfb = 0;
        display = StartXvfb(xvfb);
        if (display.empty())
            continue;
        setenv("DISPLAY", display.c_str(), 1);
        Display* probe = XOpenDisplay(nullptr);
        if (!probe)
            continue;
        XCloseDisplay(probe);
        const char* wm[] = {"openbox", "--sm-disable", nullptr};
        openbox = Spawn(wm, nullptr);
        for (int i = 0; i < 400 && !(ready = WindowManagerReady()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 1;
    if (ready) {
        QApplication application(argc, argv);
        result = RUN_ALL_TESTS();
    } else {
        std::fprintf(stderr, "no X server with openbox came up (last display %s)\n", display.c_str());
    }
    End(openbox);
    End(xvfb);
    return result;
}
