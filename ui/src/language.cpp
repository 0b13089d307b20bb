/*
 * Switches the application's language by swapping the set of installed translators. English needs
 * none, so apply() first removes whatever an earlier call installed and loads catalogs only for
 * Russian.
 */
#include "ui/src/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

namespace orv::ui {

Language::~Language() { removeAll(); }

void Language::removeAll() {
  for (const auto& translator : _installed) QCoreApplication::removeTranslator(translator.get());
  _installed.clear();
}

bool Language::apply(bool english) {
  // Before the first call _english is empty and equals neither value, so that call takes effect
  // for English too.
  if (_english == english) return false;
  _english = english;
  removeAll();
  QLocale::setDefault(
      QLocale(english ? QLocale::English : QLocale::Russian, english ? QLocale::UnitedStates : QLocale::Russia));
  if (english) return true;  // the source texts are English

  const QString qtDir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  const struct {
    QString name;
    QString dir;
  } catalogs[] = {
      {QStringLiteral("orvane_vpn_ru"), QStringLiteral(":/i18n")},
      // Qt's own texts for standard controls and dialogs.
      {QStringLiteral("qtbase_ru"), qtDir},
      {QStringLiteral("qtdeclarative_ru"), qtDir},
  };
  for (const auto& catalog : catalogs) {
    auto translator = std::make_unique<QTranslator>();
    // A catalog that fails to load is dropped and its texts stay untranslated; apply() still
    // returns true.
    if (!translator->load(catalog.name, catalog.dir)) continue;
    QCoreApplication::installTranslator(translator.get());
    _installed.push_back(std::move(translator));
  }
  return true;
}

}  // namespace orv::ui
