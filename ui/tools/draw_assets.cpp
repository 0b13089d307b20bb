// Draws the tray images and the application icon into a directory: draw_assets DIR
#include <QDir>
#include <QGuiApplication>

#include <cstdio>

#include "ui/src/icons.h"

int main(int argc, char** argv) {
  using orv::ui::TrayKind;
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_assets DIR\n");
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.mkpath(QStringLiteral("."))) return 1;
  // tray.png is the image of the first moment, before the first state is known.
  bool ok = orv::ui::drawTrayIcon(TrayKind::Disconnected, 64).save(dir.filePath(QStringLiteral("tray.png")));
  for (const TrayKind kind : {TrayKind::Disconnected, TrayKind::Working, TrayKind::Connected, TrayKind::Alert})
    ok = ok && orv::ui::drawTrayIcon(kind, 64).save(dir.filePath(orv::ui::trayFileName(kind)));
  ok = ok && orv::ui::drawAppIcon(256).save(dir.filePath(QStringLiteral("orvane_vpn.png")));
  return ok ? 0 : 1;
}
