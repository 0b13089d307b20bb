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

 private:
  std::unique_ptr<QMenu> _menu;
  QStringList _layout;       // keys of the menu's items, "-" for separators
  QList<QAction*> _actions;  // one per item, separators included
  QSystemTrayIcon _icon;
};

class QuickWindowManager : public WindowManager {
  Q_OBJECT
 public:
  explicit QuickWindowManager(QObject* parent = nullptr);

  // Takes over `window`: its close requests become `closeRequested`.
  void attach(QQuickWindow* window);
  // Brings the window up for the first time: normal state, 920 x 640 centred on the screen under
  // the pointer, minimum 480 x 460, titled, and (when `visible`) shown and focused.
  void present(bool visible = true);

  void show() override;
  void focus() override;
  void hide() override;
  void minimize() override;
  bool visible() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QQuickWindow> _window;
};

}  // namespace orv::ui
