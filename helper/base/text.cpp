/*
 * Compares, lowers and trims ASCII text byte by byte. Bytes outside A to Z pass through folding
 * unchanged, so UTF-8 sequences stay intact.
 */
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

}  // namespace orv
