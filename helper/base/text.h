// Small ASCII text helpers: case-insensitive comparison, lower case, trimming.
// They work on bytes and never consult the locale, so protocol text (header
// names, JSON keys, configuration words) reads the same everywhere.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// True for the ASCII white space characters: space, tab, LF, VT, FF and CR.
bool IsSpace(char c);

// True when `a` and `b` are equal once ASCII letters are folded to one case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` with its ASCII letters in lower case; other bytes as they are.
std::string LowerASCII(std::string_view s);

// `s` without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

// `s` without spaces and tabs at either end (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view s);

// Another program's message as one printable line of at most `max` bytes:
// its lines joined by "; ", runs of other white space as one space, bytes
// outside printable ASCII as '?', and "..." at the end when it was cut.
std::string OneLine(std::string_view s, size_t max);

}  // namespace orv
