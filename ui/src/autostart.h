// The XDG autostart entry of the app: ~/.config/autostart/orvane_vpn.desktop (or under
// $XDG_CONFIG_HOME), which desktops run at login. It starts the app hidden in its tray.
#pragma once

#include <QString>

#include "ui/src/platform.h"

namespace orv::ui {

// The argument with which the autostart entry starts the app: no window, only the tray.
inline constexpr char kHiddenArgument[] = "--hidden";

class AutostartFile : public Autostart {
 public:
  // `directory` empty: the user's autostart folder.
  explicit AutostartFile(QString directory = {});

  QString path() const { return _path; }
  // The entry's text: the installed app with kHiddenArgument.
  static QByteArray contents();

  bool enable() override;
  bool disable() override;

 private:
  QString _path;
};

}  // namespace orv::ui
