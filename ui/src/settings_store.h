// The preference store on QSettings (an INI file in the user's configuration directory).
#pragma once

#include <QSettings>

#include <memory>

#include "ui/src/platform.h"

namespace orv::ui {

class SettingsStore : public PreferenceStore {
 public:
  // Production: the per-user file of the organisation "Orvane", application "orvane_vpn".
  SettingsStore();
  // Tests: an explicit INI file.
  explicit SettingsStore(QString iniPath);

  bool open() override;
  std::optional<bool> boolean(const QString& key) const override;
  std::optional<QStringList> strings(const QString& key) const override;
  void setBoolean(const QString& key, bool value) override;
  void setStrings(const QString& key, const QStringList& value) override;

 private:
  QString _iniPath;
  std::unique_ptr<QSettings> _settings;
};

}  // namespace orv::ui
