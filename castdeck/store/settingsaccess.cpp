#include "settingsaccess.h"

namespace {

constexpr const char* kOrganisation = "Norvane";
constexpr const char* kApplication = "Castdeck";

}  // namespace

CSettingsAccess::CSettingsAccess()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication)
{
}

CSettingsAccess::~CSettingsAccess() { settings_.sync(); }

QString CSettingsAccess::FileName()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kApplication).fileName();
}

bool CSettingsAccess::Exists(const char* name) { return settings_.contains(QString::fromUtf8(name)); }

bool CSettingsAccess::ReadInt(const char* name, int32_t& value)
{
    QVariant stored = settings_.value(QString::fromUtf8(name));
    if (!stored.isValid())
        return false;
    bool ok = false;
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
    return stored.isValid() ? stored.toString() : QString();
}

bool CSettingsAccess::Writable()
{
    return settings_.isWritable() && settings_.status() == QSettings::NoError;
}

bool CSettingsAccess::WriteInt(const char* name, int32_t value)
{
    if (!Writable())
        return false;
    settings_.setValue(QString::fromUtf8(name), value);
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
