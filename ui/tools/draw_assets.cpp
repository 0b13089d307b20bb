// Draws the tray image and the application icon into a directory: draw_assets DIR
#include <QDir>
#include <QGuiApplication>

#include <cstdio>

#include "ui/src/icons.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_assets DIR\n");
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.mkpath(QStringLiteral("."))) return 1;
  const bool ok = orv::ui::drawTrayIcon(64).save(dir.filePath(QStringLiteral("tray.png"))) &&
                  orv::ui::drawAppIcon(256).save(dir.filePath(QStringLiteral("orvane_vpn.png")));
  return ok ? 0 : 1;
}
