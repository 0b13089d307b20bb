// Country names for the two-letter codes of the catalog, from the platform's locale data (ICU).
#pragma once

#include <QString>

namespace orv::ui {

class Countries {
 public:
  // The country's name in English or Russian ("Germany", "Германия"); empty for a code that is not
  // two ASCII letters or that the locale data does not know.
  static QString name(const QString& code, bool english);
  // "Germany (DE)": the name in the language, then the code; the code alone when it has no name.
  static QString label(const QString& code, bool english);
};

}  // namespace orv::ui
