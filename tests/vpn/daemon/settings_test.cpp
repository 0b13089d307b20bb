// The settings store and its file: defaults, atomic writes, the mode of the
// file, damaged files failing closed, and the request's strict decoding.
#include "helper/vpn/daemon/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace orv::vpn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// Every test gets its own temporary folder and a settings path where no file exists yet, so a
// store built before any Write meets the missing-file state. The members are public because the
// damaged-file cases reach them through a SettingsFile&, which protected access from a derived
// test class would not allow.
class SettingsFile : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/orv-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next line builds a store from it.
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  // Directory order is unspecified, so the result compares reliably only while at most one entry
  // is expected.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string dir_, path_;
};

// A change is a list of pairs, a pointer to a key's table entry and the new value. This relies on
// the first entry of kSettingKeys being always_on; reordering that table would make the tests
// below switch another setting.
SettingsChange AlwaysOn(bool on) { return {{&kSettingKeys[0], on}}; }

TEST_F(SettingsFile, MissingFileGivesTheDefaultsAndAChangeWritesARootOnlyFile) {
  SettingsStore store(path_);
  EXPECT_FALSE(store.Current().Unreadable);
  EXPECT_FALSE(store.Current().Values.AlwaysOn);
  EXPECT_EQ(store.Current().Values.LastSelection, Selection{});
  EXPECT_EQ(store.Problem(), "");
  EXPECT_FALSE(fs::exists(path_)) << "reading never creates the file";

  auto changed = store.Change(AlwaysOn(true));
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(changed->Values.AlwaysOn);
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link at this path would fail the regular-file
  // check instead of being followed.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.json"}) << "no temporary file is left";
  // The whole text is compared, so member order, the selection written out with empty strings and
  // the final newline are all part of the expected format.
  EXPECT_EQ(ReadFile(path_),
            R"({"always_on":true,"local_network":false,"last_selection":{"mode":"auto","country":"","protocol":"",)"
            R"("server":"",)"
            R"("metered":false}})"
            "\n");

  // Two separate writes go through one store: the selection must not undo the always_on set above.
  // A second store then reads both back from disk, which the first store's memory could not prove.
  ASSERT_TRUE(store.RememberSelection(Selection{"compatibility", "DE", "vless", "srv-1", true}));
  SettingsStore reread(path_);
  EXPECT_FALSE(reread.Current().Unreadable);
  EXPECT_TRUE(reread.Current().Values.AlwaysOn);
  EXPECT_EQ(reread.Current().Values.LastSelection, (Selection{"compatibility", "DE", "vless", "srv-1", true}));
}

// A reader that holds the old file open still sees it whole: the file is
// replaced by a new one, never rewritten in place, so a crash mid-write
// leaves the old settings.
TEST_F(SettingsFile, AWriteReplacesTheFileInsteadOfRewritingIt) {
  SettingsStore store(path_);
  ASSERT_TRUE(store.Change(AlwaysOn(true)));
  const std::string before = ReadFile(path_);
  // The open descriptor keeps the old inode alive, so the new file cannot reuse its number and the
  // comparison of st_ino below is meaningful.
  const int old = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  struct stat old_st, new_st;
  ASSERT_EQ(::fstat(old, &old_st), 0);

  ASSERT_TRUE(store.Change(AlwaysOn(false)));
  ASSERT_EQ(::stat(path_.c_str(), &new_st), 0);
  EXPECT_NE(old_st.st_ino, new_st.st_ino);
  // The buffer is larger than the file, so one read from offset 0 returns the whole old text, and
  // the resize cuts it to the bytes actually read.
  std::string kept(4096, '\0');
  const ssize_t n = ::pread(old, kept.data(), kept.size(), 0);
  ::close(old);
  ASSERT_GT(n, 0);
  kept.resize(static_cast<size_t>(n));
  EXPECT_EQ(kept, before);
  EXPECT_FALSE(SettingsStore(path_).Current().Values.AlwaysOn);
}

// A file that exists but cannot be read or parsed is never taken for the
// defaults: always-on reads as set, the problem is reported, and only a
// change written by the user replaces the file.
TEST_F(SettingsFile, DamagedFilesFailClosedUntilAChangeReplacesThem) {
  struct Case {
    const char* name;
    std::function<void(SettingsFile&)> make;
  };
  // Where a case contains always_on as a readable value it is false, so a store that salvaged that
  // member would fail the check for true. The overlong case is well-formed JSON with an unknown
  // member, which leaves its length as the only reason to refuse it.
  const Case cases[] = {
      {"truncated", [](SettingsFile& f) { f.Write(R"({"always_on":fal)"); }},
      {"empty", [](SettingsFile& f) { f.Write(""); }},
      {"not an object", [](SettingsFile& f) { f.Write("[true]"); }},
      {"wrong type", [](SettingsFile& f) { f.Write(R"({"always_on":"false"})"); }},
      {"invalid selection", [](SettingsFile& f) { f.Write(R"({"always_on":false,"last_selection":{"mode":"x"}})"); }},
      {"unknown selection key",
       [](SettingsFile& f) { f.Write(R"({"always_on":false,"last_selection":{"mode":"auto","via":1}})"); }},
      {"trailing data", [](SettingsFile& f) { f.Write(R"({"always_on":false} {})"); }},
      {"too long",
       [](SettingsFile& f) { f.Write(R"({"always_on":false,"pad":")" + std::string(70000, 'x') + "\"}"); }},
      {"a folder", [](SettingsFile& f) { fs::create_directory(f.path_); }},
      {"a symbolic link",
       [](SettingsFile& f) {
         // The link's target holds valid settings, so the expected refusal can only come from the
         // path being a link.
         std::ofstream(f.dir_ + "/elsewhere") << R"({"always_on":false})";
         fs::create_symlink(f.dir_ + "/elsewhere", f.path_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a folder, a link or a second file, so each one starts from an
    // empty folder.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.make(*this);
    SettingsStore store(path_);
    EXPECT_TRUE(store.Current().Unreadable);
    EXPECT_TRUE(store.Current().Values.AlwaysOn) << "fails closed";
    EXPECT_NE(store.Problem().find(path_), std::string::npos) << store.Problem();

    // A connect is used but not written: that would hide the damage.
    const std::string before = fs::is_regular_file(path_) ? ReadFile(path_) : "";
    ASSERT_TRUE(store.RememberSelection(Selection{"auto", "NL", "", "", false}));
    EXPECT_EQ(store.Current().Values.LastSelection.Country, "NL");
    if (fs::is_regular_file(path_)) {
      EXPECT_EQ(ReadFile(path_), before);
    }
    EXPECT_TRUE(store.Current().Unreadable);

    if (fs::is_directory(path_) && !fs::is_symlink(path_)) continue;  // a folder cannot be replaced by rename
    auto changed = store.Change(AlwaysOn(false));
    ASSERT_TRUE(changed) << changed.error().Text();
    EXPECT_FALSE(changed->Unreadable);
    EXPECT_FALSE(changed->Values.AlwaysOn);
    EXPECT_EQ(store.Problem(), "");
    // The change wrote the complete record and not just its own key: NL, until now held only in
    // memory, is read back from disk.
    SettingsStore reread(path_);
    EXPECT_FALSE(reread.Current().Unreadable);
    EXPECT_FALSE(reread.Current().Values.AlwaysOn);
    EXPECT_EQ(reread.Current().Values.LastSelection.Country, "NL");
  }
}

TEST_F(SettingsFile, UnknownMembersAndNullsReadAsAbsent) {
  Write(R"({"always_on":true,"from_a_newer_daemon":{"x":1},"last_selection":null})");
  SettingsStore store(path_);
  EXPECT_FALSE(store.Current().Unreadable);
  EXPECT_TRUE(store.Current().Values.AlwaysOn);
  EXPECT_EQ(store.Current().Values.LastSelection, Selection{});
  // The store above has already read its file, so a null always_on is checked with a new store on
  // the rewritten one.
  Write(R"({"always_on":null})");
  EXPECT_FALSE(SettingsStore(path_).Current().Values.AlwaysOn);
}

TEST_F(SettingsFile, AFailedWriteChangesNothing) {
  // The parent folder does not exist. Reading therefore finds no file and gives the defaults,
  // while a write has nowhere to go.
  SettingsStore store(dir_ + "/missing-folder/settings.json");
  auto changed = store.Change(AlwaysOn(true));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Code(), "settings_write_failed");
  EXPECT_FALSE(store.Current().Values.AlwaysOn);

  auto remembered = store.RememberSelection(Selection{"auto", "DE", "", "", false});
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().Code(), "settings_write_failed");
  // The two calls differ on a failed write: Change leaves the values in memory as they were, while
  // RememberSelection keeps the new selection although it returns the error.
  EXPECT_EQ(store.Current().Values.LastSelection.Country, "DE") << "still used by this run of the daemon";
}

TEST(SettingsRequest, DecodesOnlyKnownBooleanKeys) {
  struct Case {
    const char* text;
    bool ok;
    size_t changes;
  };
  // One bad member refuses the whole request, even beside a valid one, and key names match by
  // exact case. A null value counts as not given, so it is accepted and yields no change. The
  // count is not looked at where ok is false.
  const Case cases[] = {
      {R"({})", true, 0},
      {R"({"always_on":true})", true, 1},
      {R"({"always_on":null})", true, 0},
      {R"({"always_on":false,"local":true})", false, 0},
      {R"({"Always_On":true})", false, 0},
      {R"({"always_on":1})", false, 0},
      {R"({"always_on":"true"})", false, 0},
      {R"({"always_on":{}})", false, 0},
      {R"([])", false, 0},
      {R"(true)", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto change = DecodeSettingsChange(Json::parse(c.text), "command_malformed");
    // The code passed as second argument is the one a refusal carries, so a caller chooses how the
    // error is named.
    ASSERT_EQ(change.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(change.error().Code(), "command_malformed");
      continue;
    }
    EXPECT_EQ(change->size(), c.changes);
  }
  auto on = DecodeSettingsChange(Json::parse(R"({"always_on":true})"), "x");
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)[0].first->Name, "always_on");
  EXPECT_TRUE((*on)[0].second);
}

TEST(SettingsRequest, TheReplyObjectHoldsEveryKnownKey) {
  Settings s;
  // The remembered selection is part of the file but not of this object, which holds the switches
  // alone.
  EXPECT_EQ(SettingsToJson(s).dump(), R"({"always_on":false,"local_network":false})");
  s.AlwaysOn = true;
  s.LocalNetwork = true;
  EXPECT_EQ(SettingsToJson(s).dump(), R"({"always_on":true,"local_network":true})");
}

// Damage makes the two switches read as opposite values, always-on as true and the local network
// as false, because each takes its more restrictive side.
TEST_F(SettingsFile, LocalNetworkIsKeptAndStaysClosedWhenTheFileIsDamaged) {
  auto on = DecodeSettingsChange(Json::parse(R"({"local_network":true})"), "command_malformed");
  ASSERT_TRUE(on) << on.error().Code();
  SettingsStore store(path_);
  EXPECT_FALSE(store.Current().Values.LocalNetwork) << "closed by default";
  ASSERT_TRUE(store.Change(*on));
  EXPECT_TRUE(SettingsStore(path_).Current().Values.LocalNetwork);
  EXPECT_FALSE(SettingsStore(path_).Current().Values.AlwaysOn) << "only the key given changes";

  // A file that cannot be read opens nothing: the local network counts as closed.
  Write(R"({"always_on":false,"local_network":tru)");
  SettingsStore damaged(path_);
  EXPECT_TRUE(damaged.Current().Unreadable);
  EXPECT_FALSE(damaged.Current().Values.LocalNetwork);
  // This file is complete JSON with a value of the wrong type, unlike the cut-off one above; it
  // must not open the local network either.
  Write(R"({"local_network":"yes"})");
  EXPECT_FALSE(SettingsStore(path_).Current().Values.LocalNetwork);
}

}  // namespace
}  // namespace orv::vpn
