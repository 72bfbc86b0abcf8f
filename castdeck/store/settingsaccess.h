// One access to the program's settings: a page opens one, reads or writes its values one by one in its
// own order, and stops at the first failure. The store is an INI file of organisation "Norvane",
// application "Castdeck": ~/.config/Norvane/Castdeck.conf (Qt's native format on Linux, which is INI
// text with that ending; XDG_CONFIG_HOME moves it). It may hold a user name and password (a source
// URL), so the file, and any folder made for it, are readable by their owner only.
#pragma once

#include <QSettings>
#include <QString>

#include <cstdint>

class CSettingsAccess {
public:
    CSettingsAccess();
    // Flushes what was written.
    ~CSettingsAccess();
    CSettingsAccess(const CSettingsAccess&) = delete;
    CSettingsAccess& operator=(const CSettingsAccess&) = delete;

    // False when the value is missing or is not a whole number: the caller ends its load there.
    bool ReadInt(const char* name, int32_t& value);
    // Stored as an integer; any non-zero value reads as true. False as for ReadInt.
    bool ReadBool(const char* name, bool& value);
    // A missing text reads as empty; never a failure.
    QString ReadText(const char* name);
    bool Exists(const char* name);

    // False when the store cannot be written: the caller ends its save there.
    bool WriteInt(const char* name, int32_t value);
    bool WriteBool(const char* name, bool value);
    bool WriteText(const char* name, const QString& value);

    // The store's file, for tests and messages.
    static QString FileName();

private:
    bool Writable();

    // Made before the store is read or written, so that QSettings, which keeps a file's permissions
    // when it rewrites it, never writes a file others can read.
    bool private_;
    QSettings settings_;
};
