// JSON text passed on as it was written, without building a tree.
#pragma once

#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace orv {

// True when `text` is exactly one JSON value (RFC 8259: UTF-8, nothing but
// white space around it; a leading byte order mark is allowed). The check
// builds nothing and does not recurse, so deep nesting costs no stack.
bool ValidJsonText(std::string_view text);

// `text` with the white space outside strings removed (and a leading byte
// order mark); every other byte stays as it was, so numbers, escapes and key
// order are untouched. Fails with `code` unless ValidJsonText(text).
Result<std::string> CompactJsonText(std::string_view text, const std::string& code);

}  // namespace orv
