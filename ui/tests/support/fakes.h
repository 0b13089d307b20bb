// Fake tray, window manager and preference store that record what the app asks of them.
#pragma once

#include <QHash>
#include <QVariant>

#include "ui/src/platform.h"

namespace orv::ui::testing {

class FakeTray : public Tray {
 public:
  bool present = true;       // a tray exists on this desktop (now)
  bool menuFails = false;    // the next menu hand-over fails
  QString icon;
  QList<QList<TrayMenuItem>> menus;
  QStringList toolTips;

  QStringList icons;  // every image asked for, in order
  // `icon` follows the request even with no tray, while `icons` grows only when `present` is true.
  bool setIcon(const QString& imagePath) override {
    if (present) icons << imagePath;
    icon = imagePath;
    return present;
  }
  bool setMenu(const QList<TrayMenuItem>& items) override {
    // A refused menu is not recorded, so item() keeps looking in the last accepted one.
    if (menuFails) return false;
    menus << items;
    return true;
  }
  bool setToolTip(const QString& text) override {
    toolTips << text;
    return true;
  }
  bool available() const override { return present; }

  // The pointer leads into `menus`; don't keep it across another setMenu().
  const TrayMenuItem* item(const QString& key) const {
    if (menus.isEmpty()) return nullptr;
    for (const TrayMenuItem& entry : menus.last())
      if (entry.key == key) return &entry;
    return nullptr;
  }
  void click(const QString& key) { emit itemClicked(key); }
};

class FakeWindow : public WindowManager {
 public:
  QStringList calls;
  bool shown = true;
  void show() override {
    calls << "show";
    shown = true;
  }
  void focus() override { calls << "focus"; }
  void hide() override {
    calls << "hide";
    shown = false;
  }
  void minimize() override { calls << "minimize"; }
  bool visible() const override { return shown; }
  bool focused = false;
  // focus() leaves `focused` alone; a test sets it itself.
  bool active() const override { return shown && focused; }
  void requestClose() { emit closeRequested(); }
};

class FakeNotifier : public Notifier {
 public:
  struct Shown {
    QString title;
    QString body;
  };
  QList<Shown> shown;
  void notify(const QString& title, const QString& body) override { shown << Shown{title, body}; }
};

class FakePrefs : public PreferenceStore {
 public:
  bool opens = true;
  QHash<QString, QVariant> values;
  QStringList writes;

  bool open() override { return opens; }
  std::optional<bool> boolean(const QString& key) const override {
    const QVariant value = values.value(key);
    // No conversion: a missing key or a stored string "true" gives nullopt.
    if (value.typeId() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
  }
  std::optional<QStringList> strings(const QString& key) const override {
    const QVariant value = values.value(key);
    if (value.typeId() != QMetaType::QStringList) return std::nullopt;
    return value.toStringList();
  }
  void setBoolean(const QString& key, bool value) override {
    values[key] = value;
    writes << key;
  }
  void setStrings(const QString& key, const QStringList& value) override {
    values[key] = value;
    writes << key;
  }
};

}  // namespace orv::ui::testing
