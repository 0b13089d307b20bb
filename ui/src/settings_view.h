// The settings page's logic: the choices of its three dropdowns and the texts made from the app's
// fields, in the current language.
#pragma once

#include <QCoreApplication>
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace orv::ui {

class SettingsView {
  Q_DECLARE_TR_FUNCTIONS(SettingsView)

 public:
  // The distinct non-empty values among `current` and the records' `key` members, in ascending
  // order of their UTF-16 code units. `current` is always among them, so it stays selectable.
  static QStringList values(const QString& current, const QJsonArray& records, const char* key);

  // A dropdown's entries, as {"value", "label"} maps: "Automatic" for the empty value first, then
  // `values` each shown as itself.
  static QVariantList choices(const QStringList& values);
  // The two connection modes, "auto" first.
  static QVariantList modeChoices();
  // The entry of `choices` that shows `value`.
  static int indexOf(const QVariantList& choices, const QString& value);

  // The language switch names the other language in that language.
  static QString languageLabel(bool english);
  static QString pinnedServer(const QString& server);

  // The second line of the "Launch & connect at startup" switch: what it does, or why it cannot
  // be changed now. `known`: the daemon's value has been read; `problem`: the code of the last
  // settings reply that failed, or "settings_unreadable" while the daemon's file is damaged.
  static QString alwaysOnNote(bool serviceAvailable, bool known, const QString& problem);
  // The second line of the "Local network" switch, the same way; `offered`: the daemon's settings
  // hold the key (an older daemon's do not).
  static QString localNetworkNote(bool serviceAvailable, bool known, bool offered, const QString& problem);

 private:
  // What a daemon setting's switch says under it: why it cannot be changed now, else `what` it
  // does, after the problem of the last reply if there was one.
  static QString settingNote(bool serviceAvailable, bool known, const QString& problem, const QString& what);
};

}  // namespace orv::ui
