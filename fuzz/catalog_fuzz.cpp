// The control socket's catalog reply: the service's body checked and passed
// through with only the white space between tokens removed, inside a reply
// line that must fit the app's reply limit. The reply is made on a thread
// with a small stack, so handling that recurses per level of nesting shows
// up as a stack overflow even at the short inputs fuzzing uses.
//
// Input: two bytes of reply limit (0xffff: the daemon's own limit), then the body.
#include <pthread.h>

#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "helper/base/json.h"
#include "helper/vpn/daemon/ipc.h"

namespace {

using orv::Json;

constexpr std::string_view kHead = "{\"ok\":true,\"catalog\":";
constexpr std::string_view kTail = "}\n";
constexpr std::string_view kUnavailable = "{\"ok\":false,\"error\":\"catalog_unavailable\"}\n";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when `out` is `in` with some white space bytes (and perhaps a leading
// byte order mark) left out and nothing else changed.
bool OnlySpaceRemoved(std::string_view in, std::string_view out) {
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  size_t j = 0;
  for (const char c : in) {
    if (j < out.size() && out[j] == c) {
      ++j;
    } else if (!IsSpace(c)) {
      return false;
    }
  }
  return j == out.size();
}

// True when no white space is left between the tokens of the valid JSON text `text`.
bool NoSpaceOutsideStrings(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) return false;
    if (text[i] != '"') {
      ++i;
      continue;
    }
    // Skip the string: up to the next quote not taken by an escape.
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
    }
    ++i;
  }
  return true;
}

// CatalogReply(body, limit) made on a thread with a stack of 128 KiB.
std::string ReplyOnSmallStack(const std::string& body, size_t limit) {
  struct Call {
    const std::string& body;
    size_t limit;
    std::string reply;
  } call{body, limit, {}};
  pthread_attr_t attr;
  pthread_t thread;
  FUZZ_CHECK(pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 128 * 1024) == 0);
  FUZZ_CHECK(pthread_create(
                 &thread, &attr,
                 [](void* arg) -> void* {
                   auto* c = static_cast<Call*>(arg);
                   c->reply = orv::vpn::CatalogReply(c->body, c->limit);
                   return nullptr;
                 },
                 &call) == 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return std::move(call.reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = orv::fuzz::AsText(data, size);
  const uint64_t limit_pick = orv::fuzz::TakeInt(in, 2);
  const size_t limit = limit_pick == 0xffff ? orv::vpn::kMaxReplyBytes : limit_pick;
  const std::string body(in);

  const std::string reply = ReplyOnSmallStack(body, limit);
  // nlohmann's reader stops at a NUL byte; JSON has none outside strings nor,
  // raw, inside them.
  const bool valid = Json::accept(body) && body.find('\0') == std::string::npos;
  if (!valid) {
    FUZZ_CHECK(reply.empty());
    return 0;
  }
  if (reply == kUnavailable) {
    // Refused only when the reply with the catalog would not fit.
    const std::string unlimited = ReplyOnSmallStack(body, SIZE_MAX);
    FUZZ_CHECK(unlimited.starts_with(kHead) && unlimited.size() > limit);
    return 0;
  }
  FUZZ_CHECK(reply.size() <= limit);
  FUZZ_CHECK(reply.starts_with(kHead) && reply.ends_with(kTail));
  const std::string_view catalog =
      std::string_view(reply).substr(kHead.size(), reply.size() - kHead.size() - kTail.size());
  FUZZ_CHECK(OnlySpaceRemoved(body, catalog));
  FUZZ_CHECK(NoSpaceOutsideStrings(catalog));
  FUZZ_CHECK(Json::accept(catalog));
  if (body.size() <= 4096) {
    // Shallow enough to compare as trees: the same document, in a reply that
    // the app reads as one object.
    const Json original = Json::parse(body);
    const Json sent = Json::parse(reply);
    FUZZ_CHECK(sent.is_object() && sent.size() == 2 && sent.value("ok", false) == true);
    FUZZ_CHECK(sent.contains("catalog") && sent.at("catalog") == original);
  }
  return 0;
}
