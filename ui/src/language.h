// Installs the app's and Qt's own Russian translations, or removes them for English.
#pragma once

#include <QTranslator>

#include <memory>
#include <optional>
#include <vector>

namespace orv::ui {

class Language {
 public:
  Language() = default;
  Language(const Language&) = delete;
  Language& operator=(const Language&) = delete;
  ~Language();

  // Returns true when the language actually changed.
  bool apply(bool english);

 private:
  void removeAll();

  std::optional<bool> _english;
  std::vector<std::unique_ptr<QTranslator>> _installed;
};

}  // namespace orv::ui
