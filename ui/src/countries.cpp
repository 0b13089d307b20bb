/*
 * Looks up country names in ICU after checking the code's form; label() relies on name() returning
 * an empty string to fall back to the bare code.
 */
#include "ui/src/countries.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orv::ui {

QString Countries::name(const QString& code, bool english) {
  // This check and the ASCII one below keep the Latin-1 conversion lossless.
  if (code.size() != 2) return {};
  for (const QChar c : code)
    if (c.unicode() > 0x7F || !c.isLetter()) return {};
  const QByteArray region = code.toUpper().toLatin1();
  const icu::Locale place("", region.constData());
  const icu::Locale language(english ? "en" : "ru");
  icu::UnicodeString text;
  place.getDisplayCountry(language, text);
  // Both sides hold UTF-16; the length is passed because ICU's buffer need not be terminated.
  const QString shown = QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
  // ICU echoes a region it does not know.
  return shown.compare(QLatin1String(region), Qt::CaseInsensitive) == 0 ? QString() : shown;
}

QString Countries::label(const QString& code, bool english) {
  const QString shown = name(code, english);
  return shown.isEmpty() ? code : QStringLiteral("%1 (%2)").arg(shown, code);
}

}  // namespace orv::ui
