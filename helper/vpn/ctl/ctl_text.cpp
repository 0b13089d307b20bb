/*
 * Turns error codes, catalog values and reply text into what a terminal can show. ServerTable
 * reads each record through Member and Measurement, which pass strings through Printable, so
 * DisplayWidth measures text that is already cleaned before the columns are padded. RawMember
 * takes another path: it walks the unparsed text with the Skip helpers and returns a slice of it.
 * A record or catalog of an unexpected shape gives a dash or an empty table. The functions share
 * nothing but constants, so they can be called in any order.
 */
#include "helper/vpn/ctl/ctl_text.h"

#include "helper/vpn/model/errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <vector>

namespace orv::vpn {
namespace {

// Holds views, not copies: the code lists and texts must outlive each row. They do for kSentences,
// whose initializer gives the lists static lifetime; copying a row copies the pointer to its
// codes, not the codes.
struct Sentence {
  std::initializer_list<std::string_view> codes;
  std::string_view text;
};

// The desktop app's English sentences, except where the app names one of its
// buttons: the CLI names the command instead. The last rows cover codes for
// which the app shows only its fallback.
const Sentence kSentences[] = {
    {{kAppAPIDisabled}, "The app backend is not enabled yet. Orvane server setup is required."},
    {{kControlInfrastructureMissing, kSigningNotConfigured},
     "Backend setup is incomplete. Connection requires signature and connectivity verification."},
    {{kSnapshotExpired}, "Server checks have expired. Waiting for an updated catalog."},
    {{kSignatureRejected, kProfileRejected}, "Profile safety verification failed. Connection stopped."},
    {{kAPIRateLimited}, "Too many requests. Wait before trying again."},
    {{kPlatformNotVerified}, "Connections are not yet available on this OS."},
    {{kCandidatesCooldown}, "Recent candidates are temporarily unavailable. Continuing server selection."},
    {{kNoEligibleProfiles}, "No verified profiles match your selection."},
    {{kAPIUnavailable, kCatalogUnavailable}, "The catalog is unavailable. Try again later."},
    {{kProtectionUnavailable}, "Network protection could not be enabled. Connection stopped."},
    {{kNetworkOffline}, "Offline. Waiting for your network."},
    {{kProbeInfrastructureUnavailableCode, kVerificationUnavailable},
     "Verification unavailable. Protection stays active."},
    {{kNetworkRecoveryRequired},
     "Disconnection was not confirmed. Run orvctl disconnect; if the network stays blocked, run "
     "/usr/lib/orvane/recover-network as root."},
    {{kCandidatesUnverified}, "Servers did not pass internet and Google checks. Looking for another server."},
    {{kGoogleUnreachable}, "Google is unreachable through this server. Checking connectivity and selecting another."},
    {{kCoreStopFailed},
     "A VPN connection could not be stopped. Run orvctl disconnect; if internet access does not come back, run "
     "/usr/lib/orvane/recover-network as root."},
    {{kInvalidSelection},
     "The selection is not valid: the country must be a two-letter code, the protocol at most 23 bytes and the "
     "server id at most 128 bytes."},
    {{kDisconnectBeforeChangingSelection},
     "A connection with another selection is active. Disconnect before changing the selection."},
    {{kUnknownCommand}, "The VPN service does not know this command. Update the VPN service."},
    {{kSettingsWriteFailed}, "The VPN service could not save the setting."},
    {{kSettingsUnreadable},
     "The VPN service cannot read its settings: protection at startup stays on until a setting is changed."},
};
constexpr std::string_view kFallback = "The action could not be completed. Please retry.";

// Three bytes but one code point, so DisplayWidth counts a replaced character as one column.
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr char kAbsent[] = "-";
// A column is as wide as its widest value up to this; a longer value is
// printed whole and shifts the rest of its own row only.
constexpr size_t kMaxColumnWidth = 40;

// Numbers as the app shows them: integers with every digit, other numbers in
// the shortest plain decimal form that reads back the same.
std::string DisplayNumber(const Json& v) {
  // Tested before is_number_integer, which is also true for unsigned values; read as int64_t, a
  // number above 9223372036854775807 would come out negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  // Fixed notation has no exponent, so extreme doubles get long: -5e-324 takes 327 characters and
  // the largest double 309 digits.
  std::array<char, 400> buf;
  // Without a precision argument to_chars picks the fewest digits that read back the same: 12.50
  // gives 12.5, and 1e3 gives 1000.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.get<double>(), std::chars_format::fixed);
  if (ec != std::errc()) return kAbsent;
  return std::string(buf.data(), end);
}

// An absent, non-string or empty value becomes a dash, so a cell of the table is never blank.
std::string Member(const Json& record, const char* key) {
  if (!record.is_object()) return kAbsent;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return kAbsent;
  return Printable(it->get_ref<const std::string&>());
}

// The value may be a number or a string; a string keeps its own spelling and is only cleaned.
// Other types, null included, give a dash without a unit.
std::string Measurement(const Json& record) {
  if (!record.is_object()) return kAbsent;
  auto it = record.find("site_throughput_mbps");
  if (it == record.end()) return kAbsent;
  if (it->is_number()) return DisplayNumber(*it) + " Mbps";
  if (it->is_string()) return Printable(it->get_ref<const std::string&>()) + " Mbps";
  return kAbsent;
}

// Index just past the JSON string that starts at `i` (at its opening quote).
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// Index just past the JSON value that starts at `i`; nesting is counted, not
// recursed into, so any depth is fine.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // The first character is an opener, so depth is at least 1 before a closer can lower it and
    // the unsigned count cannot wrap. For [1,{"a":2}] it goes 1, 2, 1, 0. Bracket kinds are not
    // matched against each other, which valid JSON makes unnecessary.
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        // Strings are jumped whole, since a bracket inside one, as in {"a":"}"}, must not change
        // the depth.
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number, true, false or null has no closing mark; it runs until a comma, a closer or
  // whitespace, which stays unconsumed for the caller.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\r' &&
         t[i] != '\n')
    ++i;
  return i;
}

}  // namespace

std::string CtlSentence(std::string_view code) {
  for (const auto& row : kSentences) {
    if (std::find(row.codes.begin(), row.codes.end(), code) != row.codes.end()) return std::string(row.text);
  }
  return std::string(kFallback);
}

std::string Printable(std::string_view text) {
  // Comes first because the loop below works on bytes and relies on well-formed sequences: 0xC2 is
  // then a lead byte, never a stray one.
  const std::string clean = SanitizeUTF8(text);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    const auto c = static_cast<unsigned char>(clean[i]);
    // Newline and tab are replaced too, so a value cannot break its table row or shift the
    // columns.
    if (c < 0x20 || c == 0x7F) {
      out += kReplacement;
    } else if (c == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
      out += kReplacement;  // U+0080 to U+009F
      // Skips the second byte so that the pair yields one replacement: C2 9B becomes a single
      // U+FFFD, while C2 A9 (©) is kept.
      ++i;
    } else {
      out += clean[i];
    }
  }
  return out;
}

size_t DisplayWidth(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx and are left out, so "é" (C3 A9) counts as 1.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string ServerTable(const Json& catalog) {
  if (!catalog.is_object()) return {};
  auto records = catalog.find("records");
  if (records == catalog.end() || !records->is_array() || records->empty()) return {};

  using Row = std::array<std::string, 4>;
  // The titles are an ordinary first row, so a column is never narrower than its title.
  std::vector<Row> rows{{"SERVER", "COUNTRY", "PROTOCOL", "SITE MEASUREMENT"}};
  for (const Json& record : *records)
    rows.push_back(
        {Member(record, "server_id"), Member(record, "country"), Member(record, "protocol"), Measurement(record)});

  std::array<size_t, 4> width{};
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.size(); ++c)
      width[c] = std::max(width[c], std::min(DisplayWidth(row[c]), kMaxColumnWidth));
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last column is not padded, which keeps trailing spaces off the lines.
      if (c + 1 == row.size()) break;
      const size_t shown = DisplayWidth(row[c]);
      // A value wider than the capped column would make the unsigned subtraction wrap, hence the
      // test. With width 7, "DE" gets 5 + 2 spaces; a value of 50 in a column capped at 40 gets
      // just the 2 that separate columns.
      line.append((shown < width[c] ? width[c] - shown : 0) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// The result points into `text`, so the caller must keep that buffer alive. Numbers keep their
// spelling: for {"a":1, "b":[2.50]} the key b gives [2.50].
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = SkipString(text, i);
    // Keys may be written with escapes; compare them decoded.
    const Json name = Json::parse(text.substr(i, key_end - i), nullptr, /*allow_exceptions=*/false);
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    const size_t start = SkipSpace(text, i + 1);
    // Jumps over the whole value, so a member of the same name inside a nested object is not seen.
    const size_t end = SkipValue(text, start);
    // The scan goes on after a match, which is how the last of repeated keys wins; it ends at the
    // closing brace, which is not a quote.
    if (name.is_string() && name.get_ref<const std::string&>() == key) found = text.substr(start, end - start);
    i = SkipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return found;
}

}  // namespace orv::vpn
