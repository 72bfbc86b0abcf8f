#include "autorun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace autorun {

namespace {
constexpr const char* kEntryName = "Norvane Castdeck";
constexpr const char* kEntryFile = "norvane-castdeck.desktop";
}  // namespace

QString EntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart/" + kEntryFile;
}

QString ExecLine(const QString& programPath)
{
    // Inside double quotes the launcher takes ", `, $ and \ only when escaped; the desktop file's
    // string escaping then doubles every backslash once more, and % is the field-code sign.
    QString quoted;
    for (QChar c : programPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted.replace("\\", "\\\\");
    quoted.replace("%", "%%");
    // A line break would end the value and start a key of the path's choosing.
    quoted.replace("\n", "\\n");
    quoted.replace("\r", "\\r");
    quoted.replace("\t", "\\t");
    return '"' + quoted + '"';
}

bool Write(const QString& programPath)
{
    QString path = EntryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QByteArray text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += QByteArray("Name=") + kEntryName + "\n";
    text += "Exec=" + ExecLine(programPath).toUtf8() + "\n";
    text += "Terminal=false\n";
    file.write(text);
    return file.commit();
}

bool Remove()
{
    QFile file(EntryPath());
    return !file.exists() || file.remove();
}

}  // namespace autorun
