// Strict JSON record decoding on top of nlohmann::json (no exceptions).
//
// Decoders read one object at a time through ObjectReader: every key must be
// known, each value must have the right JSON type and range. A missing key or
// a JSON null leaves the field at its zero value unless the caller asks
// otherwise. Errors carry `code` (chosen by the caller, e.g. "configuration_invalid").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/time.h"

namespace orv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string SanitizeUTF8(std::string_view text);

// Parses exactly one JSON value; only white space may follow it. Invalid UTF-8
// is replaced first. Fails with `code`.
Result<Json> ParseJson(std::string_view text, const std::string& code);

class ObjectReader {
 public:
  // Fails with `code` unless `value` is an object whose keys are all in `known`.
  static Result<ObjectReader> Open(const Json& value, std::initializer_list<std::string_view> known,
                                   std::string code);

  bool Has(std::string_view key) const;  // present and not null
  const Json* Raw(std::string_view key) const;  // nullptr when absent or null

  Status String(std::string_view key, std::string& out) const;
  Status Bool(std::string_view key, bool& out) const;
  // Integers in [min, max]; a fractional or out-of-range number fails.
  Status Int(std::string_view key, int64_t& out, int64_t min = INT64_MIN, int64_t max = INT64_MAX) const;
  Status Uint(std::string_view key, uint64_t& out, uint64_t max = UINT64_MAX) const;
  Status Double(std::string_view key, double& out) const;
  // Absent or null leaves `out` empty (nullopt).
  Status OptionalDouble(std::string_view key, std::optional<double>& out) const;
  // An RFC 3339 string; absent or null leaves the zero instant.
  Status Time(std::string_view key, Instant& out) const;
  Status OptionalTime(std::string_view key, std::optional<Instant>& out) const;
  // A list of strings; absent or null gives nullopt, [] gives an empty list.
  Status StringList(std::string_view key, std::optional<std::vector<std::string>>& out) const;
  Status StringList(std::string_view key, std::vector<std::string>& out) const;
  // An object of string values.
  Status StringMap(std::string_view key, std::map<std::string, std::string>& out) const;

 private:
  ObjectReader(const Json* obj, std::string code) : obj_(obj), code_(std::move(code)) {}
  std::unexpected<Error> Bad() const { return Fail(code_); }
  const Json* obj_;
  std::string code_;
};

}  // namespace orv
