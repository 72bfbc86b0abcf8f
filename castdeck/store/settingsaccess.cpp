/*
 * Keeps the program's settings as named values in the user's native QSettings store. Construction
 * makes the store's file private to its owner, and if that fails writes are refused while reads
 * still work. Written values reach the disk at the latest through the sync in the destructor, and
 * booleans are stored as integers.
 */
#include "settingsaccess.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

constexpr const char* kOrganisation = "Norvane";
constexpr const char* kApplication = "Castdeck";
constexpr mode_t kOwnerFolder = 0700;
constexpr mode_t kOwnerFile = 0600;

// The folders that are missing are made for the owner alone; folders that exist are left as they are.
bool MakeFolders(const QString& folder)
{
    std::vector<QByteArray> missing;
    // Collects from the deepest folder upwards; the loop below goes backwards so that each parent
    // exists before its child.
    for (QFileInfo at(folder); !at.exists() && !at.isRoot(); at = QFileInfo(at.absolutePath()))
        missing.push_back(QFile::encodeName(at.absoluteFilePath()));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is fine: another process may have made the folder since the check.
        if (mkdir(it->constData(), kOwnerFolder) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Creates the store's file for its owner alone, or takes group and other rights off one made before.
bool MakePrivate(const QString& file)
{
    if (!MakeFolders(QFileInfo(file).absolutePath()))
        return false;
    const QByteArray path = QFile::encodeName(file);
    // O_EXCL tells a new file from an old one, and the mode applies from creation, so a new file
    // is never open to others even briefly.
    int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerFile);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    struct stat status {};
    // errno is tested first because stat may overwrite it.
    if (errno != EEXIST || stat(path.constData(), &status) != 0)
        return false;
    // A file with mode 0644 has 044 left under the mask and is changed to 0600.
    return (status.st_mode & 077) == 0 || chmod(path.constData(), status.st_mode & 0700) == 0;
}

}  // namespace

CSettingsAccess::CSettingsAccess()
    : private_(MakePrivate(FileName())),
      settings_(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication)
{
}

CSettingsAccess::~CSettingsAccess() { settings_.sync(); }

QString CSettingsAccess::FileName()
{
    // Must name the same store as the constructor, or the wrong file would be made private.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication).fileName();
}

bool CSettingsAccess::Exists(const char* name) { return settings_.contains(QString::fromUtf8(name)); }

bool CSettingsAccess::ReadInt(const char* name, int32_t& value)
{
    QVariant stored = settings_.value(QString::fromUtf8(name));
    if (!stored.isValid())
        return false;
    bool ok = false;
    // Goes through text, so " 5 " reads as 5, while "1.5" fails and leaves value untouched.
    int parsed = stored.toString().trimmed().toInt(&ok);
    if (!ok)
        return false;
    value = parsed;
    return true;
}

bool CSettingsAccess::ReadBool(const char* name, bool& value)
{
    int32_t number = 0;
    if (!ReadInt(name, number))
        return false;
    value = number != 0;
    return true;
}

QString CSettingsAccess::ReadText(const char* name)
{
    QVariant stored = settings_.value(QString::fromUtf8(name));
    // A missing entry and an empty one look alike here; Exists tells them apart.
    return stored.isValid() ? stored.toString() : QString();
}

bool CSettingsAccess::Writable()
{
    // A store that could not be made private is not written: it could be read by others.
    return private_ && settings_.isWritable() && settings_.status() == QSettings::NoError;
}

bool CSettingsAccess::WriteInt(const char* name, int32_t value)
{
    if (!Writable())
        return false;
    settings_.setValue(QString::fromUtf8(name), value);
    // True means the value was accepted, not that it is on disk yet.
    return true;
}

bool CSettingsAccess::WriteBool(const char* name, bool value) { return WriteInt(name, value ? 1 : 0); }

bool CSettingsAccess::WriteText(const char* name, const QString& value)
{
    if (!Writable())
        return false;
    settings_.setValue(QString::fromUtf8(name), value);
    return true;
}
