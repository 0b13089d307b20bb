/*
 * Carries out one command word per run. `status` and `disconnect` send a JSON line over a Unix
 * socket and read one line back, while `doctor` looks at the installed files and then asks the
 * same socket for the state. RunCtl rejects other input before a connection is made. Replies from
 * both routes go through DecodeReply, so they share one test of success, and the number returned
 * becomes the exit status.
 */
#include "helper/vpn/ctl.h"

#include <sys/stat.h>

#include <cerrno>

#include "helper/base/context.h"
#include "helper/base/json.h"
#include "helper/base/stream.h"
#include "helper/vpn/daemon_config.h"
#include "helper/vpn/paths.h"

namespace orv::vpn {
namespace {

constexpr char kUsage[] = "Usage: orvctl status|disconnect|doctor";
constexpr char kConfigLabel[] = "Provisioned configuration";
constexpr size_t kReplyLineLimit = 16384;
constexpr size_t kDoctorReadChunk = 4096;

struct StateLine {
  std::string Name;
  bool Protected = false;
  bool Verified = false;
};

// Reads the members the tool uses; anything it does not list is ignored and
// an absent or mistyped member reads as false or empty. Fails unless "ok" is true.
std::optional<StateLine> DecodeReply(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  StateLine line;
  auto state = reply.find("state");
  if (state != reply.end() && state->is_object()) {
    if (auto v = state->find("state"); v != state->end() && v->is_string()) line.Name = v->get<std::string>();
    if (auto v = state->find("protected"); v != state->end() && v->is_boolean()) line.Protected = v->get<bool>();
    if (auto v = state->find("verified"); v != state->end() && v->is_boolean()) line.Verified = v->get<bool>();
  }
  return line;
}

std::string FormatState(const StateLine& s) {
  return "state=" + s.Name + " protected=" + (s.Protected ? "true" : "false") +
         " verified=" + (s.Verified ? "true" : "false");
}

// The line break ends the request: "status" is sent as {"command":"status"} and a newline.
std::string Request(const std::string& command) { return Json{{"command", command}}.dump() + "\n"; }

int SocketCommand(const std::string& command, const CtlSettings& settings, std::ostream& out, std::ostream& err) {
  auto conn = ConnectUnix(Context::Background(), settings.Socket, settings.ConnectTimeout);
  if (!conn) {
    err << "VPN service unavailable\n";
    return 1;
  }
  // Starts after the connection is made and covers writing and reading together. With the default
  // settings that is up to 2 s to connect, then up to 15 s for the exchange.
  const Context exchange = Context::Background().WithTimeout(settings.ExchangeTimeout);
  if (!WriteAll(exchange, conn->Get(), Request(command))) return 1;
  auto line = ReadLine(exchange, conn->Get(), kReplyLineLimit);
  if (!line) return 1;  // refused, silent, too long: no message
  auto reply = ParseJson(*line, "reply_invalid");
  std::optional<StateLine> state;
  if (reply) state = DecodeReply(*reply);
  if (!state) {
    err << "VPN command failed\n";
    return 1;
  }
  // The reply to "disconnect" carries no state record, so there is no state line to print.
  if (command == "status") out << FormatState(*state) << "\n";
  return 0;
}

// Reads from the stream until one whole JSON value has arrived (it need not
// end at a line break), the peer closes or the context ends.
std::optional<Json> ReadOneValue(const Context& ctx, int fd) {
  std::string data;
  for (;;) {
    auto chunk = ReadSome(ctx, fd, kDoctorReadChunk);
    if (!chunk) break;
    data += *chunk;
    Json value;
    nlohmann::detail::json_sax_dom_parser<Json> sax(value, /*allow_exceptions=*/false);
    // The raw bytes stay in `data` and are cleaned afresh each round, so a character split between
    // two chunks is whole again once its remaining bytes arrive.
    const std::string clean = SanitizeUTF8(data);
    // Each round parses from the beginning: {"ok": alone fails, and once true} has arrived the
    // value is complete. Non-strict parsing accepts bytes after the value, such as the line break.
    if (Json::sax_parse(clean, &sax, Json::input_format_t::json, /*strict=*/false) && !value.is_discarded())
      return value;
  }
  return std::nullopt;
}

// A failed check does not end the run; it sets `failed`, so the report covers all files and the
// service before the status becomes 1.
int Doctor(const CtlSettings& settings, std::ostream& out) {
  bool failed = false;
  for (const auto& [label, path] : settings.Files) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      out << label << ": present\n";
    } else if (label == kConfigLabel && (errno == EACCES || errno == EPERM)) {
      // An ordinary user may be refused access to the configuration's directory, so this refusal
      // is reported but not counted as a failure. For other files it is.
      out << "Provisioned configuration: administrator-only; validated by helper startup\n";
    } else {
      out << label << ": missing or inaccessible\n";
      failed = true;
    }
  }
  auto conn = ConnectUnix(Context::Background(), settings.Socket, settings.ConnectTimeout);
  if (!conn) {
    out << "Service IPC: unavailable\n";
    failed = true;
  } else {
    const Context exchange = Context::Background().WithTimeout(settings.DoctorTimeout);
    std::optional<StateLine> state;
    if (WriteAll(exchange, conn->Get(), Request("status"))) {
      if (auto value = ReadOneValue(exchange, conn->Get())) state = DecodeReply(*value);
    }
    // A failed write, a closed or silent connection and a reply without a true "ok" all end here.
    if (!state) {
      out << "Service IPC: unauthorized or invalid response\n";
      failed = true;
    } else {
      out << "Service IPC: available; " << FormatState(*state) << "\n";
    }
  }
  out << "File presence alone does not verify VPN connectivity. No system settings were changed.\n";
  return failed ? 1 : 0;
}

}  // namespace

CtlSettings ProductionCtlSettings() {
  CtlSettings s;
  s.Socket = kControlSocketPath;
  // Doctor prints these in this order and recognises the configuration by its label, so that entry
  // must use kConfigLabel.
  s.Files = {{"UI", kInstalledUI},
             {"Helper", kInstalledHelper},
             {"Core", kInstalledCore},
             {"Service unit", kInstalledServiceUnit},
             {kConfigLabel, kConfigPath}};
  return s;
}

int RunCtl(const std::vector<std::string>& args, const CtlSettings& settings, std::ostream& out, std::ostream& err) {
  // Exactly one word is accepted: no arguments, or "status" followed by another word, give the
  // usage line and 2.
  if (args.size() != 1 || (args[0] != "status" && args[0] != "disconnect" && args[0] != "doctor")) {
    err << kUsage << "\n";
    return 2;
  }
  if (args[0] == "doctor") return Doctor(settings, out);
  return SocketCommand(args[0], settings, out, err);
}

}  // namespace orv::vpn
