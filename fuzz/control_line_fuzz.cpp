// The control socket's request path: the line reader over a real socket pair,
// then strict command decoding of the line it returns.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/support.h"
#include "helper/base/context.h"
#include "helper/base/fd.h"
#include "helper/base/json.h"
#include "helper/base/stream.h"
#include "helper/vpn/daemon/ipc.h"

namespace {

using orv::Json;

// What the reader must return for a stream holding exactly `data` and then
// closing: the text before the first line feed (without one "\r" before it),
// or the whole stream when it has no line feed; "eof" for an empty stream and
// "line_too_long" when the line with its line feed does not fit in `max`
// (an unterminated line counts as if its line feed were still to come).
struct Expected {
  std::string line;
  std::string error;
};

Expected ReadLineModel(std::string_view data, size_t max) {
  if (data.empty()) return {"", "eof"};
  const size_t nl = data.find('\n');
  if (nl == std::string_view::npos) {
    if (data.size() >= max) return {"", "line_too_long"};
    return {std::string(data), ""};
  }
  if (nl + 1 > max) return {"", "line_too_long"};
  std::string line(data.substr(0, nl));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {line, ""};
}

// Sends `data` in two writes split at `split`, then closes the writing end.
bool Send(int fd, std::string_view data, size_t split) {
  for (std::string_view part : {data.substr(0, split), data.substr(split)}) {
    while (!part.empty()) {
      const ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      part.remove_prefix(static_cast<size_t>(n));
    }
  }
  return true;
}

// The command as a client would write it, from its decoded fields.
std::string Encode(const orv::vpn::Command& c) {
  Json sel = {{"mode", c.Selection.Mode},
              {"country", c.Selection.Country},
              {"protocol", c.Selection.Protocol},
              {"server", c.Selection.Server},
              {"metered", c.Selection.Metered}};
  Json settings = Json::object();
  for (const auto& [key, value] : c.Settings) settings[std::string(key->Name)] = value;
  return Json{{"command", c.Command}, {"selection", sel}, {"settings", settings}}.dump();
}

void CheckCommand(std::string_view line) {
  auto cmd = orv::vpn::DecodeCommand(line);
  if (!cmd) {
    FUZZ_CHECK(cmd.error().Code() == "command_malformed");
    return;
  }
  // Whatever decodes is a single object with only known keys, and the decoded
  // fields survive being written and read again.
  auto json = orv::ParseJson(line, "x");
  FUZZ_CHECK(json && json->is_object());
  for (const auto& [k, v] : json->items()) FUZZ_CHECK(k == "command" || k == "selection" || k == "settings");
  // Every setting to change is a known key, given once.
  for (size_t i = 0; i < cmd->Settings.size(); ++i) {
    FUZZ_CHECK(cmd->Settings[i].first != nullptr);
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(cmd->Settings[i].first != cmd->Settings[j].first);
  }
  auto again = orv::vpn::DecodeCommand(Encode(*cmd));
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Command == cmd->Command);
  FUZZ_CHECK(again->Selection == cmd->Selection);
  FUZZ_CHECK(again->Settings.size() == cmd->Settings.size());
  (void)cmd->Selection.Valid();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  std::string_view in = orv::fuzz::AsText(raw, size);
  // The limit ranges over small values and the daemon's 8192.
  const uint64_t pick = orv::fuzz::TakeInt(in, 2);
  const size_t max = pick & 0x8000 ? 8192 : pick % 300;
  const size_t split = in.empty() ? 0 : orv::fuzz::TakeInt(in, 2) % (in.size() + 1);
  const std::string_view data = in;
  // Larger inputs could fill the socket buffer before the reader starts.
  if (data.size() > 65536) return 0;

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  orv::UniqueFd reader(sv[0]), writer(sv[1]);
  if (!Send(writer.Get(), data, split)) return 0;
  writer.Reset();

  const Expected want = ReadLineModel(data, max);
  auto got = orv::ReadLine(orv::Context::Background(), reader.Get(), max);
  if (want.error.empty()) {
    FUZZ_CHECK(got);
    FUZZ_CHECK(*got == want.line);
    CheckCommand(*got);
  } else {
    FUZZ_CHECK(!got);
    FUZZ_CHECK(got.error().Code() == want.error);
  }
  // The decoder also sees lines the reader would not have produced.
  CheckCommand(data);
  return 0;
}
