/*
 * Gives the page tests their settings store, a bounded program runner and two scope objects that
 * change process-wide state and put it back on destruction. The store helpers each open their own
 * QSettings for the same user file and sync it, so no handle has to be shared. XServer and
 * InFolder save the previous value first, so nested use must end in reverse order.
 */
#include "pagetest.h"

#include "localaddresses.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include "xsession.h"

#include <memory>

namespace pagetest {
namespace {

std::unique_ptr<QSettings> Store()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "Norvane", "Castdeck");
}

}  // namespace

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
    // Clearing alone would leave an empty file; a first run has none.
    QFile::remove(store->fileName());
}

std::string FirstLocalAddress()
{
    std::vector<std::string> addresses = LocalIPv4Addresses();
    return addresses.empty() ? std::string() : addresses.front();
}

bool Run(const QString& program, const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also false when the program could not start. After a kill the second wait reaps the child
    // before QProcess is destroyed.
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
    // Kept apart from the value, since qgetenv gives an empty result for both an unset and an
    // empty variable.
    hadDisplay_ = qEnvironmentVariableIsSet("DISPLAY");
    previousDisplay_ = qgetenv("DISPLAY");
    session_ = std::make_unique<xsession::Session>(1280, 1024, true);
    display_ = QString::fromStdString(session_->Name());
    error_ = QString::fromStdString(session_->Problem());
    started_ = session_->Ready();
}

XServer::~XServer()
{
    session_.reset();
    if (hadDisplay_)
        qputenv("DISPLAY", previousDisplay_);
    else
        qunsetenv("DISPLAY");
}

InFolder::InFolder(const QString& folder) : previous_(QDir::currentPath()) { QDir::setCurrent(folder); }

InFolder::~InFolder() { QDir::setCurrent(previous_); }

}  // namespace pagetest

