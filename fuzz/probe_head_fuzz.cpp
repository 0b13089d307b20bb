// The HTTPS client's response head, as the probes and the API client take it
// in: the lines of one or more heads fed to the header handler one at a time,
// as libcurl hands them over, each with the status of the latest status line,
// until the handler ends the exchange.
//
// Input: one byte choosing the body plan and the head's size limit (the
// probes', the API client's, or a small one that is easy to reach), then the
// head's bytes; a line ends after each line feed.
#include <array>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "helper/vpn/core/probe.h"
#include "helper/vpn/net/http_client.h"
#include "helper/vpn/service/api.h"

namespace {

using orv::vpn::HttpBodyPlan;
using orv::vpn::HttpHead;
using orv::vpn::HttpReply;

constexpr std::array<size_t, 3> kLimits = {orv::vpn::kProbeMaxHeaderBytes, orv::vpn::kMaxResponseHeader, 100};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The status a client reads from a status line "HTTP/x nnn ...", else 0.
long StatusOf(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

size_t KeptBytes(const HttpReply& r) {
  size_t n = 0;
  for (const auto& [name, value] : r.Headers) n += name.size() + value.size();
  return n;
}

// Feeds `text` line by line; returns the head as the handler left it and
// whether it ended the exchange.
struct Fed {
  explicit Fed(size_t limit) : head(limit) {}
  HttpHead head;
  bool stopped = false;
};

Fed Feed(std::string_view text, const HttpBodyPlan& plan, size_t limit) {
  Fed fed(limit);
  long status = 0;
  size_t since_reset = 0;  // bytes of the head being read
  while (!text.empty() && !fed.stopped) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (line.starts_with("HTTP/")) status = StatusOf(line);
    const size_t headers_before = fed.head.Response.Headers.size();
    const bool done_before = fed.head.Done;
    const auto kept_before = fed.head.Response.Headers;
    fed.stopped = !orv::vpn::TakeHeadLine(fed.head, plan, line, status);
    // Lines after the final head (trailers) change nothing.
    if (done_before) FUZZ_CHECK(!fed.stopped && fed.head.Response.Headers == kept_before);
    if (!done_before) since_reset += line.size();  // trailers are not part of the head

    // What is kept never exceeds the cap, nor what one head brought in.
    FUZZ_CHECK(fed.head.Bytes <= limit);
    FUZZ_CHECK(KeptBytes(fed.head.Response) <= fed.head.Bytes);
    // The head is refused exactly when it grows past the cap.
    FUZZ_CHECK(fed.head.TooLarge == (since_reset > limit));
    if (fed.head.TooLarge) FUZZ_CHECK(fed.stopped);
    if (fed.head.Bytes == 0) since_reset = 0;  // an informational head ended
    FUZZ_CHECK(fed.head.Response.Headers.size() <= headers_before + 1);
  }
  for (const auto& [name, value] : fed.head.Response.Headers) {
    FUZZ_CHECK(name.find(':') == std::string::npos);
    FUZZ_CHECK(value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
  }
  const HttpHead& h = fed.head;
  if (h.Redirect) {
    const long s = h.Response.Status;
    FUZZ_CHECK(s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    FUZZ_CHECK(!h.Response.Header("Location").value_or("").empty());
  }
  if (h.Done) {
    FUZZ_CHECK(h.Response.Status >= 200 && !h.Redirect && !h.TooLarge);
    FUZZ_CHECK(h.SkipBody == (plan.Limit <= 0 || (plan.Wanted && !plan.Wanted(h.Response))));
    FUZZ_CHECK(fed.stopped == h.SkipBody);
  }
  if (fed.stopped) FUZZ_CHECK(h.TooLarge || h.Redirect || h.SkipBody);
  return fed;
}

// A field that reads back the same when written as "name: value".
bool Plain(const std::string& name, const std::string& value) {
  auto clean = [](const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; };
  return !name.empty() && !IsBlank(name.front()) && !name.starts_with("HTTP/") && clean(name) && clean(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = orv::fuzz::AsText(data, size);
  const uint64_t pick = orv::fuzz::TakeInt(in, 1);
  HttpBodyPlan plan{static_cast<int64_t>(pick % 3), false, [](const HttpReply& r) { return r.Status == 200; }};
  const size_t limit = kLimits[(pick / 3) % kLimits.size()];
  const Fed fed = Feed(in, plan, limit);

  // The fields kept, written out again as one plain head, read back the same.
  if (!fed.head.Done) return 0;
  std::string again = "HTTP/1.1 200 OK\r\n";
  std::vector<std::pair<std::string, std::string>> plain;
  for (const auto& [name, value] : fed.head.Response.Headers) {
    if (!Plain(name, value)) continue;
    plain.emplace_back(name, value);
    again += name + ": " + value + "\r\n";
  }
  again += "\r\n";
  if (again.size() > limit) return 0;
  const Fed reread = Feed(again, HttpBodyPlan{1, false, nullptr}, limit);
  FUZZ_CHECK(reread.head.Done);
  FUZZ_CHECK(reread.head.Response.Headers == plain);
  return 0;
}
