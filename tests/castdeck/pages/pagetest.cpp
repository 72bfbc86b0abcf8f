#include "pagetest.h"

#include <QApplication>
#include <QDir>
#include <QSettings>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>

namespace pagetest {
namespace {

std::unique_ptr<QSettings> Store()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "Norvane", "Castdeck");
}

// The window manager is up once it manages a window mapped after its start: a probe window is
// listed in its client list.
bool WindowManagerManages_()
{
    ::Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Window root = DefaultRootWindow(display);
    Window probe = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display, probe);
    XSync(display, False);
    Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", False);
    bool managed = WaitFor([&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display, root, clients, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success && data && format == 32) {
            auto* ids = reinterpret_cast<unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i)
                found = found || ids[i] == probe;
        }
        if (data)
            XFree(data);
        return found;
    }, 2000);
    XDestroyWindow(display, probe);
    XCloseDisplay(display);
    return managed;
}

}  // namespace

bool WindowManagerReady() { return WindowManagerManages_(); }

void SetStored(const Values& values)
{
    auto store = Store();
    for (const auto& [name, value] : values)
        store->setValue(QString::fromUtf8(name), value);
    store->sync();
}

QVariant Stored(const char* name)
{
    auto store = Store();
    store->sync();
    return store->value(QString::fromUtf8(name));
}

void ClearStored()
{
    auto store = Store();
    store->clear();
    store->sync();
}

bool Run(const QString& program, const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

XServer::XServer()
{
    hadDisplay_ = qEnvironmentVariableIsSet("DISPLAY");
    previousDisplay_ = qgetenv("DISPLAY");
    // Xvfb picks a free display itself and writes its number to the descriptor.
    xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!xvfb_.waitForStarted(20000)) {
        error_ = "Xvfb does not start";
        return;
    }
    QByteArray number;
    WaitFor([&] {
        xvfb_.waitForReadyRead(50);
        number += xvfb_.readAllStandardOutput();
        return number.contains('\n') || xvfb_.state() != QProcess::Running;
    }, 30000);
    if (!number.contains('\n')) {
        error_ = "Xvfb gave no display number";
        Stop();
        return;
    }
    display_ = ":" + QString::fromLatin1(number.trimmed());
    qputenv("DISPLAY", display_.toLatin1());
    windowManager_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    windowManager_.start("openbox", {"--sm-disable"});
    if (!windowManager_.waitForStarted(20000) || !WaitFor(WindowManagerReady, 60000)) {
        error_ = "openbox does not come up on " + display_;
        Stop();
        return;
    }
    started_ = true;
}

XServer::~XServer() { Stop(); }

void XServer::Stop()
{
    for (QProcess* process : {&windowManager_, &xvfb_}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    if (hadDisplay_)
        qputenv("DISPLAY", previousDisplay_);
    else
        qunsetenv("DISPLAY");
}

InFolder::InFolder(const QString& folder) : previous_(QDir::currentPath()) { QDir::setCurrent(folder); }

InFolder::~InFolder() { QDir::setCurrent(previous_); }

}  // namespace pagetest

