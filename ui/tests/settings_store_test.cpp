// The QSettings preference store: what it reads back, and what it refuses to read as a value.
#include "ui/src/settings_store.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ui/tests/support/helpers.h"

namespace orv::ui {
namespace {

TEST(SettingsStoreTest, ValuesSurviveAReopen) {
  QTemporaryDir dir;
  const QString path = dir.filePath("prefs.ini");
  {
    SettingsStore store(path);
    ASSERT_TRUE(store.open());
    // A key that was never set reads as nullopt, not as false.
    EXPECT_EQ(store.boolean("dark"), std::nullopt);
    store.setBoolean("dark", false);
    store.setBoolean("onboarded", true);
    // QSettings writes a one-item list to an INI file as a plain string, so the read has to turn
    // it back into a list.
    store.setStrings("favorites", {"srv-1"});
    store.setStrings("many", {"a", "b,c", "d e"});
  }
  // The first store went with its scope, so these values, the stored false included, must come
  // from the file.
  SettingsStore store(path);
  ASSERT_TRUE(store.open());
  EXPECT_EQ(store.boolean("dark"), false);
  EXPECT_EQ(store.boolean("onboarded"), true);
  EXPECT_EQ(store.strings("favorites"), QStringList{"srv-1"});
  EXPECT_EQ(store.strings("many"), QStringList({"a", "b,c", "d e"}));
}

TEST(SettingsStoreTest, ValuesOfAnotherTypeReadAsAbsent) {
  QTemporaryDir dir;
  const QString path = dir.filePath("prefs.ini");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // QSettings reads keys under [General] without a group prefix. Neither "yes" nor "1" counts as a
  // boolean; "true" does.
  file.write("[General]\nenglish=yes\ndark=1\nonboarded=true\n");
  file.close();
  SettingsStore store(path);
  ASSERT_TRUE(store.open());
  EXPECT_EQ(store.boolean("english"), std::nullopt);
  EXPECT_EQ(store.boolean("dark"), std::nullopt);
  EXPECT_EQ(store.boolean("onboarded"), true);
}

TEST(SettingsStoreTest, NothingHappensBeforeOpening) {
  QTemporaryDir dir;
  const QString path = dir.filePath("prefs.ini");
  SettingsStore store(path);
  // A write before open() is dropped: it can't be read back and creates no file.
  store.setBoolean("dark", false);
  EXPECT_EQ(store.boolean("dark"), std::nullopt);
  EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
}  // namespace orv::ui
