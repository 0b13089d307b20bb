// The app's narrow views of its platform: the tray icon, the window manager and the preference
// store. The state object talks only to these, so it runs headless against fakes in tests.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace orv::ui {

struct TrayMenuItem {
  QString key;  // empty for a separator
  bool separator = false;
  QString label;
  bool disabled = false;

  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

class Tray : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Each returns false when the tray cannot do it (no tray on this desktop, an unusable image).
  virtual bool setIcon(const QString& imagePath) = 0;
  virtual bool setMenu(const QList<TrayMenuItem>& items) = 0;
  virtual bool setToolTip(const QString& text) = 0;
  // A tray exists on this desktop now (it may go away, and come and go, while the app runs).
  virtual bool available() const = 0;

 signals:
  void iconClicked();
  void itemClicked(const QString& key);
};

class WindowManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  // Shown, minimized or not; false while hidden.
  virtual bool visible() const = 0;

 signals:
  // The user asked to close the window; the window stays open and the app decides.
  void closeRequested();
};

// A small persistent key-value store for booleans and lists of strings.
class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;
  // Opens the store; false leaves it unusable, and the app keeps its defaults in memory only.
  virtual bool open() = 0;
  // Absent, or present with a value of another type: nullopt.
  virtual std::optional<bool> boolean(const QString& key) const = 0;
  virtual std::optional<QStringList> strings(const QString& key) const = 0;
  virtual void setBoolean(const QString& key, bool value) = 0;
  virtual void setStrings(const QString& key, const QStringList& value) = 0;
};

// The app's entry in the user's login autostart (XDG autostart), which starts it hidden in its
// tray at login.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // Each returns false when the entry could not be written or removed.
  virtual bool enable() = 0;
  virtual bool disable() = 0;
};

}  // namespace orv::ui
