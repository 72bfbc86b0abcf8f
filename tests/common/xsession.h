// A private X server for tests and benchmarks: Xvfb on a display number it picks itself
// (-displayfd), optionally with the openbox window manager, exported as DISPLAY for this process and
// whatever it loads. Ends both on destruction.
#pragma once

#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xsession {

inline pid_t Spawn(std::vector<std::string> args, int keepFd = -1)
{
    // Built before the fork: the child of a threaded process may not allocate.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // Own process group, so that nothing it starts outlives the kill; and gone with the test
        // process even when that is killed before it can end them.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepFd)
                close(fd);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

inline void End(pid_t& child)
{
    if (child <= 0)
        return;
    kill(-child, SIGTERM);
    kill(child, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(child, nullptr, WNOHANG) == child) {
            child = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
}

class Session {
public:
    // width x height at 24 bits; withWindowManager starts openbox and waits until it manages.
    // serverArgs go to Xvfb as well (e.g. "-extension", "MIT-SHM" to leave shared memory out).
    Session(int width, int height, bool withWindowManager, const std::vector<std::string>& serverArgs = {})
    {
        int fds[2];
        if (pipe(fds) != 0) {
            problem_ = "no pipe for Xvfb's display number";
            return;
        }
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                         "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), serverArgs.begin(), serverArgs.end());
        server_ = Spawn(args, fds[1]);
        close(fds[1]);
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        // The server writes its display number once it listens; a loaded machine may take a while.
        while (poll(&wait, 1, 60000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            problem_ = "Xvfb gave no display number";
            return;
        }
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
        display_ = XOpenDisplay(name_.c_str());
        if (!display_) {
            problem_ = "no connection to Xvfb on " + name_;
            return;
        }
        if (withWindowManager) {
            manager_ = Spawn({"openbox", "--sm-disable"});
            if (!WaitForManager()) {
                problem_ = "openbox does not come up on " + name_;
                return;
            }
        }
        ready_ = true;
    }
    ~Session()
    {
        End(manager_);
        if (display_)
            XCloseDisplay(display_);
        End(server_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Ready() const { return ready_; }
    // Why the session is not ready; empty when it is.
    const std::string& Problem() const { return problem_; }
    const std::string& Name() const { return name_; }
    // The session's own connection, for drawing and moving things around.
    Display* Dpy() const { return display_; }
    Window Root() const { return DefaultRootWindow(display_); }
    pid_t ServerPid() const { return server_; }

private:
    // The manager announces itself before it handles map requests; only a window it has framed shows
    // that it manages. A request that came too early is lost, so each try maps a fresh probe window.
    bool WaitForManager()
    {
        for (int attempt = 0; attempt < 60; ++attempt) {
            Window probe = XCreateSimpleWindow(display_, Root(), 0, 0, 10, 10, 0, 0, 0);
            XMapWindow(display_, probe);
            XSync(display_, False);
            bool framed = false;
            for (int i = 0; i < 100 && !framed; ++i) {
                Window root = 0, parent = 0, *children = nullptr;
                unsigned int count = 0;
                if (XQueryTree(display_, probe, &root, &parent, &children, &count)) {
                    framed = parent != root;
                    if (children)
                        XFree(children);
                }
                if (!framed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            XDestroyWindow(display_, probe);
            XSync(display_, False);
            if (framed)
                return true;
        }
        return false;
    }

    pid_t server_ = -1, manager_ = -1;
    std::string name_, problem_;
    Display* display_ = nullptr;
    bool ready_ = false;
};

}  // namespace xsession
