#include "decktest.h"

#include "mainform.h"
#include "netframe.h"
#include "pullframe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QSpinBox>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

bool WaitFor(const std::function<bool()>& done, int milliseconds)
{
    return pagetest::WaitFor(done, milliseconds);
}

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
                poll->stop();
                poll->deleteLater();
                b->click();
                return;
            }
        }
    });
    poll->start();
}

int FreePort(int below)
{
    // The pages' port boxes have ranges of their own, so the port is picked inside them.
    static unsigned seed = static_cast<unsigned>(getpid());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        int port = 2000 + static_cast<int>((seed >> 8) % static_cast<unsigned>(below - 2000));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

QString ScreenshotPath(const QString& name)
{
    QDir().mkpath(CASTDECK_SCREENSHOT_DIR);
    return QString(CASTDECK_SCREENSHOT_DIR) + "/" + name;
}

void UseLoopback(TMainForm& form)
{
    SelectLoopback(form.PullFrame->Host);
    form.PullFrame->Port->setValue(FreePort(form.PullFrame->Port->maximum()));
    SelectLoopback(form.NetFrame->Host);
    form.NetFrame->Port->setValue(FreePort(form.NetFrame->Port->maximum()));
}

}  // namespace decktest
