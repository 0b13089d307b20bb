/*
 * Converts the daemon's settings to and from JSON and keeps the copy in use in step with one file
 * on disk. Requests, replies and the file all walk kSettingKeys, so a boolean's name, field and
 * fallback come from that one table. The store's constructor reads and decodes the file once;
 * Change then builds a modified copy, has write() put it on disk, and replaces values_ after that
 * succeeds. A file that exists but cannot be read or decoded puts the store in the unreadable
 * state, which a successful Change ends and RememberSelection leaves as it is.
 */
#include "helper/vpn/daemon/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helper/base/fd.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {
namespace {

constexpr char kLastSelectionKey[] = "last_selection";

const SettingKey* FindKey(std::string_view name) {
  for (const SettingKey& k : kSettingKeys) {
    if (k.Name == name) return &k;
  }
  return nullptr;
}

Settings UnreadableValues() {
  Settings s;
  for (const SettingKey& k : kSettingKeys) s.*k.Field = k.WhenUnreadable;
  return s;
}

// "a.json" gives ".", "/a.json" gives "/", and "/x/y/a.json" gives "/x/y".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The whole file, or why it cannot be had. ENOENT is passed on as it is.
Result<std::string> ReadSettingsFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open from
  // waiting for a writer when the path is a FIFO, so that the regular-file check below is reached.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return FailErrno(kOpenFailed);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return FailErrno(kStatFailed);
  if (!S_ISREG(st.st_mode)) return Fail(kSettingsUnreadable);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(kReadFailed);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each append, so memory stays within the limit plus one buffer; a file of
    // exactly kSettingsMaxBytes is still accepted.
    if (text.size() > kSettingsMaxBytes) return Fail(kSettingsUnreadable);
  }
  return text;
}

Status WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, because retrying a write that makes no progress could loop
    // forever.
    if (n <= 0) return FailErrno(kWriteFailed);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// The first bad member fails the whole request, so a caller gets no partial change. The key
// pointers refer to the static kSettingKeys and therefore outlive the request's JSON.
Result<SettingsChange> DecodeSettingsChange(const Json& value, const std::string& code) {
  if (!value.is_object()) return Fail(code);
  SettingsChange change;
  for (const auto& [name, v] : value.items()) {
    const SettingKey* key = FindKey(name);
    if (key == nullptr) return Fail(code);
    if (v.is_null()) continue;
    if (!v.is_boolean()) return Fail(code);
    change.emplace_back(key, v.get<bool>());
  }
  return change;
}

OrderedJson SettingsToJson(const Settings& s) {
  OrderedJson out = OrderedJson::object();
  for (const SettingKey& k : kSettingKeys) out[std::string(k.Name)] = s.*k.Field;
  return out;
}

std::string EncodeSettingsFile(const Settings& s) {
  OrderedJson out = SettingsToJson(s);
  // Added here and not in SettingsToJson, which keeps the selection out of a reply's settings
  // object.
  out[kLastSelectionKey] = SelectionToJson(s.LastSelection);
  return out.dump() + "\n";
}

Result<Settings> DecodeSettingsFile(std::string_view text) {
  auto json = ParseJson(text, kSettingsUnreadable);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail(kSettingsUnreadable);
  Settings s;
  // An absent or null key keeps the default from Settings: {"always_on":true} decodes with
  // LocalNetwork false and a default selection.
  for (const SettingKey& k : kSettingKeys) {
    auto it = json->find(std::string(k.Name));
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_boolean()) return Fail(kSettingsUnreadable);
    s.*k.Field = it->get<bool>();
  }
  if (auto it = json->find(kLastSelectionKey); it != json->end() && !it->is_null()) {
    auto selection = DecodeSelection(*it, kSettingsUnreadable);
    if (!selection || !selection->Valid()) return Fail(kSettingsUnreadable);
    s.LastSelection = *selection;
  }
  return s;
}

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
  auto text = ReadSettingsFile(path_);
  if (!text && text.error().Errno() == ENOENT) return;  // never written: the defaults
  // Folds a failed read and a failed decode into one result, so both take the same fallback path
  // below.
  Result<Settings> read = text ? DecodeSettingsFile(*text) : Result<Settings>(Fail(text.error()));
  if (read) {
    values_ = *read;
    return;
  }
  unreadable_ = true;
  values_ = UnreadableValues();
  problem_ = path_ + ": " + (text ? std::string("not a valid settings file") : text.error().Text());
}

SettingsView SettingsStore::Current() const {
  std::lock_guard lock(mu_);
  return {values_, unreadable_};
}

std::string SettingsStore::Problem() const {
  std::lock_guard lock(mu_);
  return problem_;
}

// Starts from the values in use, fallbacks included: in the unreadable state, a request naming
// just local_network also writes always_on as true, and that becomes the stored setting.
Result<SettingsView> SettingsStore::Change(const SettingsChange& change) {
  std::lock_guard lock(mu_);
  Settings next = values_;
  for (const auto& [key, value] : change) next.*key->Field = value;
  if (auto s = write(next); !s) return Fail(kSettingsWriteFailed);
  values_ = next;
  unreadable_ = false;
  problem_.clear();
  return SettingsView{values_, false};
}

Status SettingsStore::RememberSelection(const vpn::Selection& selection) {
  std::lock_guard lock(mu_);
  if (values_.LastSelection == selection) return Ok();
  Settings next = values_;
  next.LastSelection = selection;
  if (!unreadable_) {
    if (auto s = write(next); !s) {
      // The failed write still leaves the selection in memory, and the next successful Change
      // writes it out with the rest.
      values_.LastSelection = selection;
      return Fail(kSettingsWriteFailed);
    }
  }
  values_ = next;
  return Ok();
}

Status SettingsStore::write(const Settings& s) const {
  const std::string dir = DirectoryOf(path_);
  // The temporary file sits beside the target because rename cannot move a file across
  // filesystems. mkostemp replaces the X's in this string, so temp then holds the real name.
  std::string temp = path_ + ".XXXXXX";
  // mkostemp creates the file with mode 0600, owned by the daemon (root).
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return FailErrno(kCreateFailed);
  // Removes the temporary file on each early return below. It refers to temp, which must stay
  // unchanged until the guard is destroyed.
  struct RemoveUnlessRenamed {
    const std::string& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } guard{temp};
  if (::fchmod(fd.Get(), 0600) != 0) return FailErrno(kChmodFailed);
  if (auto w = WriteWhole(fd.Get(), EncodeSettingsFile(s)); !w) return w;
  // Must come before the rename; otherwise a crash could leave the final name pointing at data
  // that had not reached the disk.
  if (::fsync(fd.Get()) != 0) return FailErrno(kWriteFailed);
  fd.Reset();
  if (::rename(temp.c_str(), path_.c_str()) != 0) return FailErrno(kWriteFailed);
  guard.renamed = true;
  // The rename is on disk once the folder is. The new file is in place
  // either way, so a failure here is not reported as a failed write.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)::fsync(folder.Get());
  return Ok();
}

}  // namespace orv::vpn
