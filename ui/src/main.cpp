// The desktop app orvane_vpn: one window and a tray icon over the local VPN service.
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QStandardPaths>

#include "ui/src/app_state.h"
#include "ui/src/autostart.h"
#include "ui/src/desktop.h"
#include "ui/src/icons.h"
#include "ui/src/identity.h"
#include "ui/src/service.h"
#include "ui/src/settings_store.h"
#include "ui/src/single_instance.h"
#include "ui/src/window.h"

int main(int argc, char** argv) {
  using namespace orv::ui;
  QApplication application(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setApplicationName(QStringLiteral("orvane_vpn"));
  QApplication::setApplicationDisplayName(QStringLiteral("Orvane VPN"));
  QApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));

  // A second launch brings the running copy's window up instead of starting another tray icon.
  SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
  if (!instance.claim()) return 0;

  // The state object decides what closing the window does; hiding it never ends the app.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(drawAppIcon(256))));
  QApplication::setFont(QFont(QStringLiteral("sans")));
  useMaterialStyle();

  QuickWindowManager windows;
  SystemTray tray;
  SettingsStore prefs;
  LocalVpnService service;
  AutostartFile autostart;
  VpnAppState state(&service,
                    {.tray = &tray, .window = &windows, .prefs = &prefs, .exitApp = {}, .autostart = &autostart});
  QObject::connect(&instance, &SingleInstance::raiseRequested, &state, &VpnAppState::_openWindow);

  QQmlApplicationEngine engine;
  QQuickWindow* window = loadMainWindow(engine, state);
  if (!window) return 1;
  windows.attach(window);
  // Started at login by the autostart entry: only the tray, unless there is none to reach it by.
  const bool hidden = QApplication::arguments().contains(QString::fromLatin1(kHiddenArgument));
  windows.present(!hidden || !tray.available());
  return QApplication::exec();
}
