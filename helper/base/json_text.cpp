#include "helper/base/json_text.h"

#include <nlohmann/json.hpp>

namespace orv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool ValidJsonText(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of its input, but JSON
  // allows none anywhere, raw.
  if (text.find('\0') != std::string_view::npos) return false;
  // Its acceptor keeps the nesting on a heap stack of one bit per level and
  // reports errors by value, so no input reaches recursion or an exception.
  return nlohmann::json::accept(text.data(), text.data() + text.size());
}

Result<std::string> CompactJsonText(std::string_view text, const std::string& code) {
  if (!ValidJsonText(text)) return Fail(code);
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string out;
  out.reserve(text.size());
  // Valid JSON has white space only between tokens or inside strings, and a
  // string ends at the first quote that no backslash escapes.
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (IsJsonSpace(c)) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace orv
