/*
 * Connects the app's tray and window interfaces to Qt's own tray icon and a QML window. User
 * actions travel outwards as signals: icon clicks, menu item keys and close requests, with the
 * decision left to whoever listens. The tray keeps its menu between updates and rebuilds it only
 * when the sequence of keys changes. The window manager does not own its window and does nothing
 * until attach() has given it one; present() is meant to follow for the first showing.
 */
#include "ui/src/desktop.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

namespace orv::ui {

SystemTray::SystemTray(QObject* parent) : Tray(parent) {
  connect(&_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit iconClicked();
  });
}

// _icon is declared after _menu and so is destroyed before it, which means the icon does not
// outlive its context menu.
SystemTray::~SystemTray() { _icon.hide(); }

bool SystemTray::setIcon(const QString& imagePath) {
  if (!QSystemTrayIcon::isSystemTrayAvailable() || !QFileInfo(imagePath).isFile()) return false;
  const QIcon icon(imagePath);
  // QIcon loads a file on demand, so a file that is not an image can pass isNull(); an empty list
  // of sizes reveals it.
  if (icon.isNull() || icon.availableSizes().isEmpty()) return false;
  _icon.setIcon(icon);
  _icon.show();
  return true;
}

bool SystemTray::setMenu(const QList<TrayMenuItem>& items) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  if (!_menu) {
    _menu = std::make_unique<QMenu>();
    _icon.setContextMenu(_menu.get());
  }
  QStringList layout;
  for (const TrayMenuItem& item : items) layout << (item.separator ? QStringLiteral("-") : item.key);
  // The actions are made once and then only relabelled: a click's handler may update the menu,
  // and the action being triggered must outlive that.
  if (layout != _layout) {
    // Clearing deletes the actions the menu owns, so the stored pointers must go at the same
    // moment.
    _menu->clear();
    _actions.clear();
    for (const TrayMenuItem& item : items) {
      if (item.separator) {
        _actions << _menu->addSeparator();
        continue;
      }
      QAction* action = _menu->addAction(QString());
      const QString key = item.key;
      // The queued connection delivers the click after triggered() has returned, so a handler that
      // changes the layout does not delete the action while it is still emitting. The key is
      // captured by value because `items` is gone by then.
      connect(
          action, &QAction::triggered, this, [this, key] { emit itemClicked(key); }, Qt::QueuedConnection);
      _actions << action;
    }
    _layout = layout;
  }
  // Equal layouts mean equal length, separators included, so index i names the same entry in both
  // lists.
  for (qsizetype i = 0; i < items.size(); ++i) {
    if (items[i].separator) continue;
    _actions[i]->setText(items[i].label);
    _actions[i]->setEnabled(!items[i].disabled);
  }
  return true;
}

bool SystemTray::setToolTip(const QString& text) {
  _icon.setToolTip(text);
  return true;
}

bool SystemTray::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

QuickWindowManager::QuickWindowManager(QObject* parent) : WindowManager(parent) {}

void QuickWindowManager::attach(QQuickWindow* window) {
  // Detaching from the old window first stops its close events from still arriving here; a null
  // window simply detaches.
  if (_window) _window->removeEventFilter(this);
  _window = window;
  if (_window) _window->installEventFilter(this);
}

void QuickWindowManager::present(bool visible) {
  if (!_window) return;
  // The state is reset first so that the size and position below apply to a normal window.
  _window->setWindowStates(Qt::WindowNoState);
  const QSize size(920, 640);
  _window->resize(size);
  // No screen lies under the pointer in some layouts, hence the fallback to the primary one.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    _window->setScreen(screen);
    const QRect area = screen->availableGeometry();
    // The offset of the area keeps the window clear of panels and on the right monitor: in a 1920
    // x 1040 area at 0,0 it lands at 500,200.
    _window->setPosition(area.x() + (area.width() - size.width()) / 2,
                         area.y() + (area.height() - size.height()) / 2);
  }
  _window->setMinimumSize(QSize(480, 460));
  _window->setTitle(QStringLiteral("Orvane VPN"));
  if (!visible) return;
  show();
  focus();
}

void QuickWindowManager::show() {
  if (!_window) return;
  // A minimized window comes back in its normal state.
  if (_window->windowStates() & Qt::WindowMinimized)
    _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
  _window->show();
}

void QuickWindowManager::focus() {
  if (!_window) return;
  _window->raise();
  _window->requestActivate();
}

void QuickWindowManager::hide() {
  if (_window) _window->hide();
}

void QuickWindowManager::minimize() {
  if (_window) _window->showMinimized();
}

// A minimized window still counts as visible.
bool QuickWindowManager::visible() const { return _window && _window->isVisible(); }

bool QuickWindowManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Close) {
    // The window never closes itself; the app decides between hiding and minimizing.
    event->ignore();
    emit closeRequested();
    return true;
  }
  return WindowManager::eventFilter(watched, event);
}

}  // namespace orv::ui
