/*
 * Lets any thread show a modal prompt on the GUI thread and wait for its answer. A worker's prompt
 * goes through Ask as a Request: it joins pending, its step is queued to the GUI thread, and the
 * worker sleeps on answered until Finish marks it done. A stop calls CancelPending on the GUI
 * thread, which ends these waits with 0 and closes the open dialogs; workers' prompts are then
 * refused until Resume.
 */
#include "hostprompts.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace hostprompts {
namespace {

// One prompt a worker waits for.
struct Request {
    std::function<int()> ask;  // runs on the GUI thread
    bool done = false;
    int answer = 0;
};

// Guards pending, refusing and the done and answer of a Request. It is not held while a dialog
// runs, since Finish and CancelPending need it meanwhile.
std::mutex lock;
std::condition_variable answered;
std::vector<std::shared_ptr<Request>> pending;
bool refusing = false;
std::vector<QPointer<QDialog>> shown;  // GUI thread only

bool OnGuiThread()
{
    return qApp && QThread::currentThread() == qApp->thread();
}

// The first answer wins: once a cancel has set 0, the dialog's late result is dropped here.
void Finish(const std::shared_ptr<Request>& request, int answer)
{
    std::lock_guard<std::mutex> guard(lock);
    if (request->done)
        return;
    request->done = true;
    request->answer = answer;
    pending.erase(std::remove(pending.begin(), pending.end(), request), pending.end());
    answered.notify_all();
}

// Runs a modal dialog, remembered so that a cancel can close it.
int RunDialog(QDialog& dialog)
{
    // A list, since a dialog's own event loop can run a further queued prompt on top of it.
    shown.push_back(&dialog);
    int result = dialog.exec();
    shown.erase(std::remove(shown.begin(), shown.end(), QPointer<QDialog>(&dialog)), shown.end());
    return result;
}

// On the GUI thread: at once. From a worker: queued to the GUI thread; the worker waits for the
// answer or a cancel.
int Ask(std::function<int()> ask)
{
    if (OnGuiThread())
        return ask();
    if (!qApp)
        return 0;
    auto request = std::make_shared<Request>();
    request->ask = std::move(ask);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Tested under the lock that CancelPending sets it under, so a request is either refused
        // here or is in the list that gets cancelled.
        if (refusing)
            return 0;
        pending.push_back(request);
    }
    QMetaObject::invokeMethod(qApp, [request] {
        {
            // A request cancelled before its turn must not open a dialog nobody waits for.
            std::lock_guard<std::mutex> guard(lock);
            if (request->done)
                return;
        }
        Finish(request, request->ask());
    }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> guard(lock);
    answered.wait(guard, [&] { return request->done; });
    return request->answer;
}

// Needs a size of at least 1. Keeps at most size - 1 bytes and ends them with a zero: with size 8,
// ten bytes are cut to seven.
void CopyOut(const QString& text, char* into, int size)
{
    QByteArray bytes = text.toUtf8();
    int n = std::min<int>(bytes.size(), size - 1);
    std::memcpy(into, bytes.constData(), n);
    into[n] = 0;
}

}  // namespace

void ShowMessage(const char* text, const char* caption)
{
    QString shownText = QString::fromUtf8(text ? text : "");
    QString shownCaption = QString::fromUtf8(caption ? caption : "");
    // The step captures copies of the texts, as the caller's pointers may be gone when a cancelled
    // wait returns before the step has run.
    int shown = Ask([shownText, shownCaption] {
        QMessageBox box(QMessageBox::NoIcon, shownCaption, shownText, QMessageBox::Ok);
        RunDialog(box);
        return 1;
    });
    // A message a stop kept from showing is not lost.
    if (!shown)
        std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
}

int AskCredentials(const char* site, char* user, char* password, int size)
{
    if (!user || !password || size <= 0)
        return 0;
    QString shownSite = QString::fromUtf8(site ? site : "");
    // Shared with the dialog's step, which may outlive this call when a stop cancels the wait.
    auto given = std::make_shared<std::pair<QString, QString>>();
    int answer = Ask([shownSite, given] {
        QDialog dialog;
        dialog.setWindowTitle(QStringLiteral("Sign in"));
        auto form = new QFormLayout(&dialog);
        form->addRow(new QLabel(shownSite, &dialog));
        auto name = new QLineEdit(&dialog);
        name->setObjectName("UserName");
        auto secret = new QLineEdit(&dialog);
        secret->setObjectName("Password");
        secret->setEchoMode(QLineEdit::Password);
        form->addRow(QStringLiteral("&Name:"), name);
        form->addRow(QStringLiteral("&Password:"), secret);
        auto buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        form->addRow(buttons);
        if (RunDialog(dialog) != QDialog::Accepted)
            return 0;
        given->first = name->text();
        given->second = secret->text();
        return 1;
    });
    if (!answer)
        return 0;
    CopyOut(given->first, user, size);
    CopyOut(given->second, password, size);
    given->second.fill(QChar(0));
    return 1;
}

void CancelPending()
{
    std::vector<std::shared_ptr<Request>> cancelled;
    {
        std::lock_guard<std::mutex> guard(lock);
        refusing = true;
        cancelled = pending;
    }
    // Finish takes the lock itself and erases from pending, hence the copy and the lock released
    // first.
    for (auto& request : cancelled)
        Finish(request, 0);
    // Ends the exec of each open dialog; a worker's request is already done by now, so Finish
    // ignores what its dialog returns.
    for (auto& dialog : shown)
        if (dialog)
            dialog->reject();
}

void Resume()
{
    std::lock_guard<std::mutex> guard(lock);
    refusing = false;
}

int Waiting()
{
    std::lock_guard<std::mutex> guard(lock);
    return int(pending.size());
}

}  // namespace hostprompts
