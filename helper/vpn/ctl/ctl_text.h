// The texts orvctl writes: error codes in words, values made safe for a
// terminal, the server table, and members of a reply taken verbatim.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helper/base/json.h"

namespace orv::vpn {

// The sentence for an error code that reaches the CLI, in English; the
// desktop app's sentence wherever it has one, a fallback for unknown codes.
std::string CtlSentence(std::string_view code);

// Text from the daemon or the service made safe to print: invalid UTF-8 and
// control characters (C0, DEL, C1, which a terminal would act on) become U+FFFD.
std::string Printable(std::string_view text);

// Number of code points of valid UTF-8 text: its width in a terminal column.
size_t DisplayWidth(std::string_view text);

// A catalog's "records" as an aligned table, in the catalog's order: server
// id, country, protocol and the site measurement. Empty when there are no records.
std::string ServerTable(const Json& catalog);

// The raw text of the member `key` of the JSON object `text`, exactly as it
// appears there (the last one when a key repeats); nullopt when `text` is not
// an object or has no such member. `text` must already be known to be valid JSON.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

}  // namespace orv::vpn
