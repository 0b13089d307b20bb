/*
 * Turns plain values into what the settings page shows: dropdown entries as value and label maps,
 * and the line of text under a switch. For a dropdown, `values` gathers the selectable strings,
 * `choices` puts the automatic entry before them, and `indexOf` finds a value in the result again.
 * Both switch notes go through `settingNote`, which picks one reason or description by a fixed
 * order of checks. The functions keep no state between calls, so a text made before a language
 * change has to be asked for again.
 */
#include "ui/src/settings_view.h"

#include <QJsonObject>
#include <QVariantMap>

#include <algorithm>

#include "ui/src/connection_view.h"
#include "ui/src/messages.h"
#include "ui/src/servers_view.h"

namespace orv::ui {
namespace {

QVariantMap entry(const QString& value, const QString& label) {
  return {{QStringLiteral("value"), value}, {QStringLiteral("label"), label}};
}

}  // namespace

QStringList SettingsView::values(const QString& current, const QJsonArray& records, const char* key) {
  QStringList found;
  if (!current.isEmpty()) found.append(current);
  for (const QJsonValue& record : records) {
    const QString value = ServersView::member(record.toObject(), key);
    // The empty string is already the value of the automatic entry, so an empty member here would
    // give the dropdown two entries with the same value.
    if (!value.isEmpty()) found.append(value);
  }
  // QString orders by UTF-16 code units, case-sensitively.
  std::sort(found.begin(), found.end());
  // `unique` drops only neighbouring duplicates, hence the sort before it: current "de" with
  // records "us", "de" gives "de", "de", "us" and then "de", "us".
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

QVariantList SettingsView::choices(const QStringList& values) {
  QVariantList list{entry(QString(), ConnectionView::automaticLabel())};
  for (const QString& value : values) list.append(entry(value, value));
  return list;
}

QVariantList SettingsView::modeChoices() {
  const QString automatic = QStringLiteral("auto"), compatibility = QStringLiteral("compatibility");
  return {entry(automatic, ConnectionView::modeLabel(automatic)),
          entry(compatibility, ConnectionView::modeLabel(compatibility))};
}

int SettingsView::indexOf(const QVariantList& choices, const QString& value) {
  for (int i = 0; i < choices.size(); ++i)
    if (choices[i].toMap().value(QStringLiteral("value")).toString() == value) return i;
  // No entry holds the value. An empty value does not end here for a list from `choices`: it
  // matches the automatic entry at 0.
  return -1;
}

QString SettingsView::languageLabel(bool english) {
  // Not translated: each label is written in the language it offers.
  return english ? QStringLiteral("Русский интерфейс") : QStringLiteral("English interface");
}

QString SettingsView::pinnedServer(const QString& server) {
  return server.isEmpty() ? ConnectionView::automaticLabel() : server;
}

// The first reason that applies wins. "unknown_command" is tested before `known`, because a daemon
// that refuses the command never delivers a value and the note would otherwise stay at "Reading…".
// Other problems are put in front of `what` instead of replacing it.
QString SettingsView::settingNote(bool serviceAvailable, bool known, const QString& problem, const QString& what) {
  if (!serviceAvailable) return tr("Unavailable while the VPN service is not running");
  if (problem == QLatin1String("unknown_command")) return tr("This version of the VPN service does not offer it");
  if (!known) return tr("Reading the setting of the VPN service…");
  if (problem.isEmpty()) return what;
  return Messages::message(problem) + QLatin1Char(' ') + what;
}

QString SettingsView::alwaysOnNote(bool serviceAvailable, bool known, const QString& problem) {
  return settingNote(serviceAvailable, known, problem,
                     tr("Blocks traffic from the start of the computer until the VPN is connected, and connects with "
                        "your last selection. Disconnecting ends a session; the setting stays on."));
}

QString SettingsView::localNetworkNote(bool serviceAvailable, bool known, bool offered, const QString& problem) {
  // A setting that is not offered takes the path of a refused command, whatever `problem` says; an
  // unavailable service still comes first.
  return settingNote(serviceAvailable, known, offered ? problem : QStringLiteral("unknown_command"),
                     tr("Devices on this network can reach this computer, and it can reach them."));
}

}  // namespace orv::ui
