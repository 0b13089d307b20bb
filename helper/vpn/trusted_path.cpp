#include "helper/vpn/trusted_path.h"

#include <sys/stat.h>

#include <vector>

namespace orv::vpn {
namespace {

// The components of an absolute path, with "." and empty parts dropped.
// False for a ".." component: the kernel would resolve it through whatever the
// previous component points to, so the checked and the opened path could differ.
bool Components(const std::string& path, std::vector<std::string>& parts) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = next + 1;
  }
  return true;
}

Status CheckOne(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FailErrno("stat_failed");
  if (S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0) return Fail(kUntrustedPath);
  return Ok();
}

}  // namespace

Status CheckRootOwned(const std::string& path) {
  std::vector<std::string> parts;
  if (path.empty() || path[0] != '/' || !Components(path, parts)) return Fail(kUntrustedPath);
  // From the path itself up to the top-level directory.
  for (size_t n = parts.size(); n > 0; --n) {
    std::string prefix;
    for (size_t i = 0; i < n; ++i) prefix += "/" + parts[i];
    if (auto s = CheckOne(prefix); !s) return s;
  }
  return Ok();
}

}  // namespace orv::vpn
