// The entry that starts the program when the user logs in: an XDG autostart desktop file named for
// "Norvane Castdeck", whose Exec is the program's full path.
#pragma once

#include <QString>

namespace autorun {

// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) + the entry's file name.
QString EntryPath();
// Writes the entry for programPath; false when it cannot be written.
bool Write(const QString& programPath);
// Removes the entry; a missing entry is no failure.
bool Remove();
// The Exec value for a path: quoted, so that no character of the path can split or expand it.
QString ExecLine(const QString& programPath);

}  // namespace autorun
