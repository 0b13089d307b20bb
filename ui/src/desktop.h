// The real tray icon (QSystemTrayIcon) and window manager (a QQuickWindow) behind the app's
// platform interfaces.
#pragma once

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QQuickWindow>
#include <QStringList>
#include <QSystemTrayIcon>

#include <memory>

#include "ui/src/platform.h"

namespace orv::ui {

class SystemTray : public Tray {
  Q_OBJECT
 public:
  explicit SystemTray(QObject* parent = nullptr);
  ~SystemTray() override;

  bool setIcon(const QString& imagePath) override;
  bool setMenu(const QList<TrayMenuItem>& items) override;
  bool setToolTip(const QString& text) override;
  bool available() const override;
  // The tray's own balloon, where the desktop has no notification service.
  void showMessage(const QString& title, const QString& body);

 private:
  std::unique_ptr<QMenu> _menu;
  QStringList _layout;       // keys of the menu's items, "-" for separators
  QList<QAction*> _actions;  // one per item, separators included
  QSystemTrayIcon _icon;
};

// The window's size and place at start-up: `wanted`, made smaller where `area` (the screen's
// available area) is smaller, centred in `area`, never beginning outside it.
inline constexpr QSize kWindowSize{920, 640};
inline constexpr QSize kMinimumWindowSize{480, 460};
QRect fitWindow(QSize wanted, const QRect& area);

class QuickWindowManager : public WindowManager {
  Q_OBJECT
 public:
  explicit QuickWindowManager(QObject* parent = nullptr);

  // Takes over `window`: its close requests become `closeRequested`.
  void attach(QQuickWindow* window);
  // Brings the window up for the first time: normal state, 920 x 640 centred on the screen under
  // the pointer (smaller where the screen is), minimum 480 x 460 (or the screen), titled, and (when
  // `visible`) shown and focused.
  void present(bool visible = true);

  void show() override;
  void focus() override;
  void hide() override;
  void minimize() override;
  bool visible() const override;
  bool active() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Sizes and places the window by its frame inside `area`.
  void place(const QRect& area);

  QPointer<QQuickWindow> _window;
  QRect _area;
  bool _placeOnExpose = false;
};

}  // namespace orv::ui
