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
};

}  // namespace orv::ui
