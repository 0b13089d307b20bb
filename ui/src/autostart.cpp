/*
 * Keeps the per-user desktop entry that starts the app at login. The file on disk is the only
 * record of the setting: enable() compares it with contents() and writes it if needed, and
 * disable() deletes it.
 */
#include "ui/src/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "helper/vpn/model/paths.h"
#include "ui/src/identity.h"

namespace orv::ui {

AutostartFile::AutostartFile(QString directory) {
  if (directory.isEmpty())
    directory =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
  _path = directory + QLatin1Char('/') + QLatin1String(kDesktopFileName) + QStringLiteral(".desktop");
}

QByteArray AutostartFile::contents() {
  return QByteArray(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Orvane VPN\n"
             "Comment=Starts Orvane VPN in the tray at login (always-on)\n"
             "Comment[ru]=Запускает Orvane VPN в трее при входе (автоподключение)\n"
             "Exec=") +
         orv::vpn::kInstalledUI + " " + kHiddenArgument +
         "\n"
         "Icon=" +
         kDesktopFileName +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartFile::enable() {
  if (!QDir().mkpath(QFileInfo(_path).absolutePath())) return false;
  QFile current(_path);
  // Any difference, even of one byte, leads to a rewrite, so an entry with an outdated command
  // line is replaced.
  if (current.open(QIODevice::ReadOnly) && current.readAll() == contents()) return true;
  current.close();
  // QSaveFile swaps the new text in at commit(), so a failed write keeps the old entry; commit()
  // also reports errors of write().
  QSaveFile file(_path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(contents());
  return file.commit();
}

bool AutostartFile::disable() { return !QFile::exists(_path) || QFile::remove(_path); }

}  // namespace orv::ui
