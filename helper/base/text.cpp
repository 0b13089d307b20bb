#include "helper/base/text.h"

#include <algorithm>

namespace orv {
namespace {

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's storage, which must outlive it. Input made up wholly of dropped
// characters ends empty.
template <typename Pred>
std::string_view TrimIf(std::string_view s, Pred drop) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerByte(x) == LowerByte(y); });
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerByte);
  return out;
}

std::string_view TrimSpace(std::string_view s) { return TrimIf(s, IsSpace); }

std::string_view TrimBlanks(std::string_view s) { return TrimIf(s, IsBlank); }

std::string OneLine(std::string_view s, size_t max) {
  std::string out;
  bool line_break = false, space = false;
  for (char c : TrimSpace(s)) {
    if (c == '\n' || c == '\r') {
      line_break = true;
      continue;
    }
    if (IsSpace(c)) {
      space = true;
      continue;
    }
    if (line_break) {
      out += "; ";
    } else if (space) {
      out += ' ';
    }
    line_break = space = false;
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (out.size() > max) break;
  }
  if (out.size() > max) {
    constexpr std::string_view kCut = "...";
    out.resize(max > kCut.size() ? max - kCut.size() : 0);
    out += kCut.substr(0, std::min(max, kCut.size()));
  }
  return out;
}

}  // namespace orv
