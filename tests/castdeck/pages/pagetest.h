// Helpers for the wizard pages' tests: the settings store as the program finds it, files made at
// test time, and a private X server with a window manager.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace xsession {
class Session;
}

namespace pagetest {

// Writes values into the store as a previous save (or a hand edit) left them.
using Values = std::vector<std::pair<const char*, QVariant>>;
void SetStored(const Values& values);
// The stored value as text; invalid when missing.
QVariant Stored(const char* name);
// Removes the store's file, as on a machine where the program never ran.
void ClearStored();

// Every page test starts from an empty store.
class PageTest : public testing::Test {
protected:
    void SetUp() override { ClearStored(); }
};

// The machine's first local IPv4 address as the pages list it; empty when it has none.
std::string FirstLocalAddress();

// Runs a program to its end (bounded); true when it exited with 0.
bool Run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);

// Waits, serving Qt's events, until done() holds or the time is up.
template <typename F>
bool WaitFor(F done, int milliseconds = 20000);

// An Xvfb with openbox, on a display of its own; DISPLAY points at it while the object lives.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool Started() const { return started_; }
    const QString& Display() const { return display_; }
    const QString& Error() const { return error_; }

private:
    std::unique_ptr<xsession::Session> session_;
    QString display_;
    QString error_;
    QByteArray previousDisplay_;
    bool hadDisplay_ = false;
    bool started_ = false;
};

// The current directory moved into a folder for the object's life.
class InFolder {
public:
    explicit InFolder(const QString& folder);
    ~InFolder();

private:
    QString previous_;
};

}  // namespace pagetest

#include "testkit.h"

#include <QCoreApplication>

template <typename F>
bool pagetest::WaitFor(F done, int milliseconds)
{
    return testkit::Eventually(
        [&] {
            if (done())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return false;
        },
        milliseconds);
}
