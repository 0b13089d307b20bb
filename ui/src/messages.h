// The app's sentences for every error code that can reach it.
#pragma once

#include <QCoreApplication>
#include <QString>

namespace orv::ui {

class Messages {
  Q_DECLARE_TR_FUNCTIONS(Messages)

 public:
  // The sentence for `code` in the current language; unknown codes (and "") get the fallback.
  static QString message(const QString& code);
  // Whether the code reports a failure (shown as an error) rather than news (shown as information):
  // a cancelled dialog, a finished recovery and a selection still in progress are news.
  static bool isError(const QString& code);
  // What an administrator can run from a terminal instead, for the codes that need one; else empty.
  // `uid` is the desktop user's, for whom the setup installs the service.
  static QString administratorCommand(const QString& code, uint uid);
};

}  // namespace orv::ui
