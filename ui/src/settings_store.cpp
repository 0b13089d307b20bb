/*
 * Keeps preferences in an INI file through QSettings. open() must succeed first: until then, and
 * after a failed open, reads give no value and writes do nothing. A read also gives nullopt for a
 * missing key or a value of another type, which leaves the default to the caller.
 */
#include "ui/src/settings_store.h"

#include <QFileInfo>

namespace orv::ui {

SettingsStore::SettingsStore() = default;

SettingsStore::SettingsStore(QString iniPath) : _iniPath(std::move(iniPath)) {}

bool SettingsStore::open() {
  if (_iniPath.isEmpty())
    _settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Orvane"),
                                            QStringLiteral("orvane_vpn"));
  else
    _settings = std::make_unique<QSettings>(_iniPath, QSettings::IniFormat);
  if (_settings->status() != QSettings::NoError) {
    // Dropping the object makes a failed open look like no open at all, since the other methods
    // test this pointer.
    _settings.reset();
    return false;
  }
  return true;
}

std::optional<bool> SettingsStore::boolean(const QString& key) const {
  if (!_settings) return std::nullopt;
  const QVariant value = _settings->value(key);
  // The INI format keeps booleans as the words true and false; anything else is not a boolean.
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  // A value set during this run is still a bool; one read from the file arrives here as text.
  const QString text = value.toString();
  if (text == QLatin1String("true")) return true;
  if (text == QLatin1String("false")) return false;
  return std::nullopt;
}

std::optional<QStringList> SettingsStore::strings(const QString& key) const {
  if (!_settings) return std::nullopt;
  const QVariant value = _settings->value(key);
  // A list of one is read back as a plain string.
  if (value.typeId() == QMetaType::QStringList) return value.toStringList();
  if (value.typeId() == QMetaType::QString) return QStringList{value.toString()};
  return std::nullopt;
}

void SettingsStore::setBoolean(const QString& key, bool value) {
  if (!_settings) return;
  _settings->setValue(key, value);
  // Written out at once, so a later crash does not lose the change.
  _settings->sync();
}

void SettingsStore::setStrings(const QString& key, const QStringList& value) {
  if (!_settings) return;
  _settings->setValue(key, value);
  _settings->sync();
}

}  // namespace orv::ui
