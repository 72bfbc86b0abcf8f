/*
 * Builds a fixed-size page that shows, in one read-only box, the codec libraries' notice followed
 * by the licence text from the program's resources, which must be registered before the page is
 * made, as TMainForm does first in its constructor.
 */
#include "aboutframe.h"

#include <QFile>
#include <QFrame>
#include <QTextEdit>
#include <QVBoxLayout>

#include <libavcodec/version.h>
#include <libavutil/version.h>

// Two steps, because # does not expand its argument: with a macro M defined as 9, ABOUT_STR(M)
// gives "9", while ABOUT_STR2(M) alone would give "M".
#define ABOUT_STR2(x) #x
#define ABOUT_STR(x) ABOUT_STR2(x)

TAboutFrm::TAboutFrm(QWidget* parent) : QFrame(parent)
{
    setObjectName("AboutFrame");
    setFixedSize(634, 336);
    auto panel = new QFrame(this);
    panel->setObjectName("Panel1");
    panel->setFrameShape(QFrame::NoFrame);
    panel->setGeometry(rect());
    auto layout = new QVBoxLayout(panel);
    layout->setContentsMargins(32, 32, 32, 32);
    License = new QTextEdit(panel);
    License->setObjectName("License");
    License->setReadOnly(true);
    License->setLineWrapMode(QTextEdit::NoWrap);
    License->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    License->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFile text(":/castdeck/lgpl-2.1.txt");
    text.open(QIODevice::ReadOnly);
    License->setPlainText(Notice() + "\n\n" + QString::fromUtf8(text.readAll()));
    layout->addWidget(License);
}

QString TAboutFrm::Notice()
{
    return QStringLiteral(
        "libavcodec.so." ABOUT_STR(LIBAVCODEC_VERSION_MAJOR) " and libavutil.so." ABOUT_STR(LIBAVUTIL_VERSION_MAJOR)
        " are parts of the FFmpeg project (https://ffmpeg.org/), where their source code is available.\n"
        "They are licensed under the GNU Lesser General Public License version 2.1, which follows.");
}
