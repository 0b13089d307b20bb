/*
 * Turns text into a JSON tree and copies checked fields out of one object. ParseJson repairs the
 * UTF-8 and then parses; ObjectReader::Open rejects unknown keys and returns a reader that borrows
 * the tree. The getters look keys up through Raw, directly or by way of one another, so absent and
 * null are treated alike. A wrong type or range is reported with the code given to Open.
 */
#include "helper/base/json.h"

#include <algorithm>
#include <cmath>

namespace orv {

std::string SanitizeUTF8(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // len stays 0 for a byte that cannot start a sequence, such as a stray 0x80 or the leads 0xC0
    // and 0xC1. lo and hi narrow the second byte only: after E0 it must be at least A0, which
    // rules out overlong forms, and after F4 at most 8F, which keeps the result within U+10FFFF.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an incomplete sequence becomes one U+FFFD.
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const unsigned char b = s[i + j];
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(reinterpret_cast<const char*>(s + i), len);
    } else {
      out += kReplacement;
    }
    // j is at least 1, so the loop advances, and the byte that broke a sequence is examined
    // afresh: E2 82 41 stops at j = 2, gives one U+FFFD, and then 41 is copied as "A".
    i += j;
  }
  return out;
}

Result<Json> ParseJson(std::string_view text, const std::string& code) {
  const std::string clean = SanitizeUTF8(text);
  // With exceptions off, a syntax error comes back as a discarded value.
  Json j = Json::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(code);
  return j;
}

Result<ObjectReader> ObjectReader::Open(const Json& value, std::initializer_list<std::string_view> known,
                                        std::string code) {
  if (!value.is_object()) return Fail(code);
  for (const auto& [k, v] : value.items()) {
    if (std::find(known.begin(), known.end(), std::string_view(k)) == known.end()) return Fail(code);
  }
  // The reader keeps the address of value, not a copy, so value must outlive it.
  return ObjectReader(&value, std::move(code));
}

const Json* ObjectReader::Raw(std::string_view key) const {
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

bool ObjectReader::Has(std::string_view key) const { return Raw(key) != nullptr; }

Status ObjectReader::String(std::string_view key, std::string& out) const {
  const Json* v = Raw(key);
  // Absent or null succeeds without touching out, so what the caller put there beforehand serves
  // as the default.
  if (!v) return Ok();
  if (!v->is_string()) return Bad();
  out = v->get<std::string>();
  return Ok();
}

Status ObjectReader::Bool(std::string_view key, bool& out) const {
  const Json* v = Raw(key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Bad();
  out = v->get<bool>();
  return Ok();
}

Status ObjectReader::Int(std::string_view key, int64_t& out, int64_t min, int64_t max) const {
  const Json* v = Raw(key);
  if (!v) return Ok();
  int64_t x;
  // This test must come first, because is_number_integer is also true for unsigned values. The
  // limit is checked before the cast: 9223372036854775808 would otherwise turn into INT64_MIN and
  // could pass the range test.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Bad();
    x = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    x = v->get<int64_t>();
  } else {
    return Bad();
  }
  if (x < min || x > max) return Bad();
  out = x;
  return Ok();
}

Status ObjectReader::Uint(std::string_view key, uint64_t& out, uint64_t max) const {
  const Json* v = Raw(key);
  if (!v) return Ok();
  uint64_t x;
  if (v->is_number_unsigned()) {
    x = v->get<uint64_t>();
  } else if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    // Rejected before the cast, which would turn -1 into UINT64_MAX.
    if (i < 0) return Bad();
    x = static_cast<uint64_t>(i);
  } else {
    return Bad();
  }
  if (x > max) return Bad();
  out = x;
  return Ok();
}

namespace {

// The reader keeps "-0" as a signed integer zero (a plain "0" is unsigned);
// as a float it is negative zero, which the canonical encodings write as "-0".
double AsDouble(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0) return -0.0;
  return v.get<double>();
}

}  // namespace

Status ObjectReader::Double(std::string_view key, double& out) const {
  const Json* v = Raw(key);
  if (!v) return Ok();
  if (!v->is_number()) return Bad();
  out = AsDouble(*v);
  return Ok();
}

Status ObjectReader::OptionalDouble(std::string_view key, std::optional<double>& out) const {
  const Json* v = Raw(key);
  // Cleared before the type check, so a failure also leaves out empty.
  out.reset();
  if (!v) return Ok();
  if (!v->is_number()) return Bad();
  out = AsDouble(*v);
  return Ok();
}

Status ObjectReader::Time(std::string_view key, Instant& out) const {
  const Json* v = Raw(key);
  if (!v) return Ok();
  if (!v->is_string()) return Bad();
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Bad();
  out = *t;
  return Ok();
}

Status ObjectReader::OptionalTime(std::string_view key, std::optional<Instant>& out) const {
  out.reset();
  // Time succeeds on an absent key without setting t, so absence has to be detected here to keep
  // out empty.
  if (!Has(key)) return Ok();
  Instant t;
  if (auto s = Time(key, t); !s) return s;
  out = t;
  return Ok();
}

Status ObjectReader::StringList(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  const Json* v = Raw(key);
  out.reset();
  if (!v) return Ok();
  if (!v->is_array()) return Bad();
  // Collected aside, so a non-string element fails with out empty, not half filled.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Bad();
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Status ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) const {
  std::optional<std::vector<std::string>> list;
  if (auto s = StringList(key, list); !s) return s;
  // Absent, null and [] all end as an empty list here; on failure out keeps its old contents.
  out = list ? std::move(*list) : std::vector<std::string>{};
  return Ok();
}

Status ObjectReader::StringMap(std::string_view key, std::map<std::string, std::string>& out) const {
  const Json* v = Raw(key);
  out.clear();
  if (!v) return Ok();
  if (!v->is_object()) return Bad();
  for (const auto& [k, e] : v->items()) {
    // Entries copied before a non-string value stay in out when this fails.
    if (!e.is_string()) return Bad();
    out[k] = e.get<std::string>();
  }
  return Ok();
}

}  // namespace orv
