#include "helper/vpn/ctl/ctl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include "helper/base/context.h"
#include "helper/base/json.h"
#include "helper/base/poll.h"
#include "helper/base/stream.h"
#include "helper/vpn/ctl/ctl_text.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/model/paths.h"

namespace orv::vpn {
namespace {

constexpr char kConfigLabel[] = "Provisioned configuration";
constexpr size_t kReplyLineLimit = 16384;
// A catalog reply may be as large as the desktop app accepts.
constexpr size_t kCatalogLineLimit = 1 << 20;
constexpr size_t kDoctorReadChunk = 4096;
constexpr Duration kDefaultWait = 60s;
constexpr double kLongestWaitSeconds = 86400;
constexpr int kInterruptedStatus = 130;

constexpr char kUnavailable[] = "VPN service unavailable";
constexpr char kCommandFailed[] = "VPN command failed";

// ---- the command table ----------------------------------------------------------------------

struct Option {
  const char* name;
  const char* value;  // the value's placeholder; nullptr for a flag
  const char* summary;
};

// Options as given: each name once, a flag with an empty value.
using Options = std::map<std::string, std::string>;

struct Invocation {
  const Options& options;
  const CtlSettings& settings;
  std::ostream& out;
  std::ostream& err;
  // The words after the command that are not options, for a command that takes some.
  const std::vector<std::string>& operands = {};
};

struct Subcommand {
  const char* name;
  std::span<const Option> options;
  // The operands' synopsis ("NAME on|off"); nullptr for a command without operands.
  const char* operands;
  const char* summary;
  // The first three commands answer any wrong invocation with the general
  // usage line alone, as they always have; the others name the problem and
  // print their own usage, and accept --help.
  bool plainUsage;
  int (*run)(const Invocation&);
};

int ConnectCommand(const Invocation&);
int DisconnectCommand(const Invocation&);
int StatusCommand(const Invocation&);
int ServersCommand(const Invocation&);
int SettingsCommand(const Invocation&);
int DoctorCommand(const Invocation&);
int HelpCommand(const Invocation&);

constexpr Option kConnectOptions[] = {
    {"--compatibility", nullptr, "also use servers whose camouflage is not verified"},
    {"--country", "CC", "exit country, a two-letter code"},
    {"--protocol", "NAME", "protocol, for example vless"},
    {"--server", "ID", "one server of the catalog (see orvctl servers)"},
    {"--metered", nullptr, "metered link: skip large throughput tests"},
    {"--no-wait", nullptr, "return once the service has accepted the request"},
    {"--timeout", "SECONDS", "stop waiting after SECONDS (default 60)"},
};
constexpr Option kStatusOptions[] = {{"--json", nullptr, "the daemon's state record as received, one line"}};
constexpr Option kServersOptions[] = {{"--json", nullptr, "the catalog exactly as the daemon returned it"}};
constexpr Option kSettingsOptions[] = {{"--json", nullptr, "the daemon's settings object as received, one line"}};

constexpr Subcommand kSubcommands[] = {
    {"connect", kConnectOptions, nullptr, "connect with a selection and follow the state until Connected", false,
     ConnectCommand},
    {"disconnect", {}, nullptr, "disconnect and end the network protection", true, DisconnectCommand},
    {"status", kStatusOptions, nullptr, "print the connection state", true, StatusCommand},
    {"servers", kServersOptions, nullptr, "list the servers of the catalog", false, ServersCommand},
    {"settings", kSettingsOptions, "[always-on|local-network on|off]",
     "print the VPN service's settings, or change one", false, SettingsCommand},
    {"doctor", {}, nullptr, "check the installation without changing anything", true, DoctorCommand},
    {"help", {}, nullptr, "show this help", false, HelpCommand},
};

// The settings the tool names, each with the daemon's key and what it means,
// said where it is changed.
struct NamedSetting {
  const char* word;
  const char* key;
  const char* whenOn;
  const char* whenOff;
};
constexpr NamedSetting kNamedSettings[] = {
    {"always-on", "always_on",
     "From the next start of the computer, nothing leaves it before the VPN is connected, and the VPN connects by "
     "itself with your last selection; disconnecting ends a session but keeps always-on.",
     "From the next start of the computer, there is no block and no automatic connection; the current session is "
     "not changed."},
    {"local-network", "local_network",
     "While the VPN is connected, devices on this computer's local network can reach it, and it can reach them; "
     "name lookups still go through the VPN.",
     "While the VPN is connected, the local network is blocked as all other traffic outside the VPN."},
};

const NamedSetting* FindNamedSetting(const std::string& word) {
  for (const auto& n : kNamedSettings) {
    if (word == n.word) return &n;
  }
  return nullptr;
}

std::string UsageLine() {
  std::string line = "Usage: orvctl ";
  for (const auto& c : kSubcommands) line += std::string(&c == kSubcommands ? "" : "|") + c.name;
  return line;
}

std::string Synopsis(const Subcommand& c) {
  std::string s = c.name;
  for (const auto& o : c.options) s += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
  if (c.operands) s += std::string(" ") + c.operands;
  return s;
}

std::string OptionLines(const Subcommand& c) {
  std::string text;
  for (const auto& o : c.options) {
    std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
    head.resize(std::max<size_t>(head.size() + 2, 22), ' ');
    text += head + o.summary + "\n";
  }
  return text;
}

int HelpCommand(const Invocation& inv) {
  inv.out << UsageLine() << "\n\nCommands:\n";
  for (const auto& c : kSubcommands) {
    std::string name = std::string("  ") + c.name;
    name.resize(14, ' ');
    inv.out << name << c.summary << "\n";
  }
  for (const auto& c : kSubcommands) {
    if (c.options.empty() && !c.operands) continue;
    inv.out << "\norvctl " << Synopsis(c) << "\n" << OptionLines(c);
  }
  return 0;
}

std::unexpected<std::string> Problem(std::string text) { return std::unexpected(std::move(text)); }

// Reads the options after the command word, and its operands into
// `operands` when it takes some; the problem in words otherwise.
std::expected<Options, std::string> ParseOptions(const Subcommand& c, const std::vector<std::string>& args,
                                                 std::vector<std::string>& operands) {
  Options given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (c.operands && !arg.starts_with("-")) {
      if (SanitizeUTF8(arg) != arg) return Problem("an argument is not valid UTF-8");
      operands.push_back(arg);
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const Option* option = nullptr;
    for (const auto& o : c.options) {
      if (name == o.name) option = &o;
    }
    if (!option) return Problem((arg.starts_with("-") ? "unknown option " : "unexpected argument ") + Printable(arg));
    if (given.contains(name)) return Problem(name + " given twice");
    std::string value;
    if (!option->value) {
      if (eq != std::string::npos) return Problem(name + " takes no value");
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Problem(name + " needs a value");
    }
    if (SanitizeUTF8(value) != value) return Problem(name + " is not valid UTF-8");
    given[name] = value;
  }
  return given;
}

// ---- one exchange with the daemon ------------------------------------------------------------

enum class Outcome { Replied, Unavailable, Refused, TooLong, TimedOut, Interrupted, Broken };

struct Exchanged {
  Outcome outcome;
  std::string line;
};

Outcome Classify(const Error& e, const Context& ctx) {
  if (ctx.Done()) return ctx.Err().Is(kContextCanceled) ? Outcome::Interrupted : Outcome::TimedOut;
  if (e.Is(kDeadlineExceeded)) return Outcome::TimedOut;
  if (e.Is(kEOF)) return Outcome::Refused;
  if (e.Is(kLineTooLong)) return Outcome::TooLong;
  return Outcome::Broken;
}

std::string Request(const std::string& command) { return Json{{"command", command}}.dump() + "\n"; }

// Connects (bounded by the connect timeout), writes `request` and reads the
// first reply line (bounded by the exchange timeout); `ctx` may end either earlier.
Exchanged Exchange(const Context& ctx, const CtlSettings& settings, const std::string& request, size_t limit) {
  auto conn = ConnectUnix(ctx, settings.Socket, settings.ConnectTimeout);
  if (!conn) return {ctx.Done() ? Classify(conn.error(), ctx) : Outcome::Unavailable, {}};
  const Context exchange = ctx.WithTimeout(settings.ExchangeTimeout);
  if (auto w = WriteAll(exchange, conn->Get(), request); !w) return {Classify(w.error(), ctx), {}};
  auto line = ReadLine(exchange, conn->Get(), limit);
  if (!line) return {Classify(line.error(), ctx), {}};
  return {Outcome::Replied, std::move(*line)};
}

// The newer commands say every failure in words.
int ReportFailure(Outcome outcome, std::ostream& err) {
  switch (outcome) {
    case Outcome::Unavailable:
      err << kUnavailable << "\n";
      break;
    case Outcome::Refused:
      err << "The VPN service closed the connection without a reply: it answers only the desktop user it was "
             "set up for.\n";
      break;
    case Outcome::TooLong:
      err << "The reply of the VPN service is too long.\n";
      break;
    case Outcome::TimedOut:
    case Outcome::Interrupted:
      err << "The VPN service did not answer in time.\n";
      break;
    case Outcome::Broken:
    case Outcome::Replied:
      err << "The connection to the VPN service failed.\n";
      break;
  }
  return 1;
}

// ---- the reply ---------------------------------------------------------------------------------

struct StateView {
  std::string Name;
  bool Protected = false;
  bool Verified = false;
  std::string ServerID;
  std::string Error;
};

struct ReplyView {
  bool OK = false;
  std::string Error;
  StateView State;
};

// One member of the shape the tool reads: absent or null leave `out` as it
// is; a value of another JSON type makes the reply undecodable.
template <class T>
bool ReadMember(const Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

// Decodes a reply into the members the tool reads ("ok", and "state" with its
// name, "protected" and "verified"; with `details` also the reply's "error"
// and the state's "server_id" and "error"). Members it does not read are
// ignored; a member it reads that has another type fails the decoding.
std::optional<ReplyView> DecodeReply(const Json& reply, bool details = false) {
  if (!reply.is_object()) return std::nullopt;
  ReplyView r;
  if (!ReadMember(reply, "ok", r.OK)) return std::nullopt;
  if (details && !ReadMember(reply, "error", r.Error)) return std::nullopt;
  auto state = reply.find("state");
  if (state == reply.end() || state->is_null()) return r;
  if (!state->is_object()) return std::nullopt;
  if (!ReadMember(*state, "state", r.State.Name) || !ReadMember(*state, "protected", r.State.Protected) ||
      !ReadMember(*state, "verified", r.State.Verified))
    return std::nullopt;
  if (details && (!ReadMember(*state, "server_id", r.State.ServerID) || !ReadMember(*state, "error", r.State.Error)))
    return std::nullopt;
  return r;
}

std::optional<ReplyView> DecodeLine(const std::string& line, bool details = false) {
  auto reply = ParseJson(line, kReplyInvalid);
  if (!reply) return std::nullopt;
  return DecodeReply(*reply, details);
}

std::string FormatState(const StateView& s) {
  return "state=" + s.Name + " protected=" + (s.Protected ? "true" : "false") +
         " verified=" + (s.Verified ? "true" : "false");
}

// ---- status, disconnect, doctor ------------------------------------------------------------------

int SocketCommand(const std::string& command, const CtlSettings& settings, std::ostream& out, std::ostream& err) {
  const Exchanged ex = Exchange(Context::Background(), settings, Request(command), kReplyLineLimit);
  if (ex.outcome == Outcome::Unavailable) {
    err << kUnavailable << "\n";
    return 1;
  }
  if (ex.outcome != Outcome::Replied) return 1;  // refused, silent, too long: no message
  const auto reply = DecodeLine(ex.line);
  if (!reply || !reply->OK) {
    err << kCommandFailed << "\n";
    return 1;
  }
  // The reply to "disconnect" carries no state record, so there is no state line to print.
  if (command == "status") out << FormatState(reply->State) << "\n";
  return 0;
}

int DisconnectCommand(const Invocation& inv) { return SocketCommand("disconnect", inv.settings, inv.out, inv.err); }

// `status --json`: the state record as the daemon wrote it.
int StatusJSON(const Invocation& inv) {
  const Exchanged ex = Exchange(Context::Background(), inv.settings, Request("status"), kReplyLineLimit);
  if (ex.outcome != Outcome::Replied) return ReportFailure(ex.outcome, inv.err);
  const auto reply = DecodeLine(ex.line);
  const auto record = reply && reply->OK ? RawMember(ex.line, "state") : std::nullopt;
  if (!record || !record->starts_with('{')) {
    inv.err << kCommandFailed << "\n";
    return 1;
  }
  inv.out << *record << "\n";
  return 0;
}

int StatusCommand(const Invocation& inv) {
  if (inv.options.contains("--json")) return StatusJSON(inv);
  return SocketCommand("status", inv.settings, inv.out, inv.err);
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
    const std::string clean = SanitizeUTF8(data);
    if (Json::sax_parse(clean, &sax, Json::input_format_t::json, /*strict=*/false) && !value.is_discarded())
      return value;
  }
  return std::nullopt;
}

int DoctorCommand(const Invocation& inv) {
  const CtlSettings& settings = inv.settings;
  std::ostream& out = inv.out;
  bool failed = false;
  for (const auto& [label, path] : settings.Files) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      out << label << ": present\n";
    } else if (label == kConfigLabel && (errno == EACCES || errno == EPERM)) {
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
    std::optional<ReplyView> reply;
    if (WriteAll(exchange, conn->Get(), Request("status"))) {
      if (auto value = ReadOneValue(exchange, conn->Get())) reply = DecodeReply(*value);
    }
    if (!reply || !reply->OK) {
      out << "Service IPC: unauthorized or invalid response\n";
      failed = true;
    } else {
      out << "Service IPC: available; " << FormatState(reply->State) << "\n";
    }
  }
  out << "File presence alone does not verify VPN connectivity. No system settings were changed.\n";
  return failed ? 1 : 0;
}

// ---- servers ----------------------------------------------------------------------------------

// A successful reply that carries `member`: its value, its text exactly as
// the service sent it, and the reply's own "error".
struct MemberReply {
  Json value;
  std::string raw;
  std::string error;
};

// Sends `request` and reads a successful reply that carries `member`; when
// there is none, says why on standard error and leaves the exit status in
// `status`.
std::optional<MemberReply> RequestMember(const Invocation& inv, const std::string& request, size_t limit,
                                         const char* member, int& status) {
  const Exchanged ex = Exchange(Context::Background(), inv.settings, request, limit);
  if (ex.outcome != Outcome::Replied) {
    status = ReportFailure(ex.outcome, inv.err);
    return std::nullopt;
  }
  status = 1;
  auto parsed = ParseJson(ex.line, kReplyInvalid);
  const auto reply = parsed ? DecodeReply(*parsed, /*details=*/true) : std::nullopt;
  if (!reply) {
    inv.err << kCommandFailed << "\n";
    return std::nullopt;
  }
  if (!reply->OK) {
    inv.err << CtlSentence(reply->Error) << "\n";
    return std::nullopt;
  }
  auto value = parsed->find(member);
  const auto raw = RawMember(ex.line, member);
  if (value == parsed->end() || !raw) {
    inv.err << kCommandFailed << "\n";
    return std::nullopt;
  }
  return MemberReply{*value, std::string(*raw), reply->Error};
}

int ServersCommand(const Invocation& inv) {
  int status = 1;
  const auto catalog = RequestMember(inv, Request("catalog"), kCatalogLineLimit, "catalog", status);
  if (!catalog) return status;
  if (inv.options.contains("--json")) {
    inv.out << catalog->raw << "\n";
    return 0;
  }
  const std::string table = ServerTable(catalog->value);
  if (table.empty()) {
    inv.err << "No servers in the catalog yet. Refresh the catalog later.\n";
    return 0;
  }
  inv.out << table;
  return 0;
}

// ---- settings ---------------------------------------------------------------------------------

// `settings`: prints each setting the tool names as "NAME: on|off"; with
// "NAME on|off" changes it first and says what that means. A damaged
// settings file is said on standard error; the values are still printed.
int SettingsCommand(const Invocation& inv) {
  OrderedJson request = {{"command", "settings"}};
  const NamedSetting* changed = inv.operands.empty() ? nullptr : FindNamedSetting(inv.operands[0]);
  if (changed) request["settings"] = OrderedJson{{changed->key, inv.operands[1] == "on"}};
  int status = 1;
  const auto reply = RequestMember(inv, request.dump() + "\n", kReplyLineLimit, "settings", status);
  if (!reply) return status;
  const Json& values = reply->value;
  if (!values.is_object()) {
    inv.err << kCommandFailed << "\n";
    return 1;
  }
  if (reply->error == kSettingsUnreadable) inv.err << CtlSentence(kSettingsUnreadable) << "\n";
  if (inv.options.contains("--json")) {
    inv.out << reply->raw << "\n";
    return 0;
  }
  for (const auto& n : kNamedSettings) {
    auto v = values.find(n.key);
    if (v == values.end() || !v->is_boolean()) continue;  // a daemon without this setting
    inv.out << n.word << ": " << (v->get<bool>() ? "on" : "off") << "\n";
  }
  if (changed) inv.out << (inv.operands[1] == "on" ? changed->whenOn : changed->whenOff) << "\n";
  return 0;
}

// ---- connect ----------------------------------------------------------------------------------

// While alive, Ctrl-C (SIGINT) ends the context instead of the process.
class InterruptWatch {
 public:
  explicit InterruptWatch(const Context& parent) : ctx_(parent.WithCancel()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &set, &old_) != 0) return;
    fd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) {
      ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
      return;
    }
    thread_ = std::jthread([this] { Watch(); });
  }
  ~InterruptWatch() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    if (fd_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const Context& Get() const { return ctx_; }

 private:
  void Watch() {
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (!(fds[0].revents & POLLIN)) return;
    signalfd_siginfo info;
    (void)!::read(fd_.Get(), &info, sizeof info);  // taken, so it is not delivered once unblocked
    ctx_.Cancel();
  }

  Context ctx_;
  sigset_t old_;
  UniqueFd fd_;
  Event stop_;
  std::jthread thread_;
};

// The line printed for each new state name: the state line of `status`,
// then the server once known and the error in words.
std::string ProgressLine(const StateView& s) {
  StateView shown = s;
  shown.Name = Printable(s.Name);
  std::string line = FormatState(shown);
  if (!s.ServerID.empty()) line += " server=" + Printable(s.ServerID);
  if (!s.Error.empty()) line += " error=\"" + CtlSentence(s.Error) + "\"";
  return line;
}

constexpr char kStillTrying[] =
    "The VPN service keeps trying: orvctl status shows its state, orvctl disconnect stops it.";

// A state that the run does not leave by itself while it waits: Disconnected
// (the run is gone) or Blocked (the run ended, or pauses before it tries
// again). Returns what to add on standard error, or nullopt to keep following.
std::optional<std::string> EndOfWait(const StateView& s) {
  if (s.Name == "Disconnected") return "Disconnected before a connection was made.";
  if (s.Name != "Blocked") return std::nullopt;
  if (s.Error == kNetworkRecoveryRequired || s.Error == kCoreStopFailed) return "";
  return "The VPN service tries again after a pause; orvctl status shows its state, orvctl disconnect stops it.";
}

// Follows the state every poll interval, printing each new state name, until
// Connected (0), a state the run stays in (1), the wait's end (1) or Ctrl-C (130).
int Follow(const Invocation& inv, Duration wait) {
  const CtlSettings& settings = inv.settings;
  std::optional<InterruptWatch> watch;
  Context base = settings.Interrupt;
  if (settings.WatchInterruptSignal) base = watch.emplace(base).Get();
  const Context overall = base.WithTimeout(wait);
  std::optional<std::string> shown;
  for (;;) {
    const Exchanged ex = Exchange(overall, settings, Request("status"), kReplyLineLimit);
    if (ex.outcome == Outcome::Unavailable) {
      inv.err << kUnavailable << "\n";
      return 1;
    }
    if (ex.outcome == Outcome::Replied) {
      const auto reply = DecodeLine(ex.line, /*details=*/true);
      if (!reply || !reply->OK) {
        inv.err << kCommandFailed << "\n";
        return 1;
      }
      const StateView& state = reply->State;
      if (state.Name != shown) {
        inv.out << ProgressLine(state) << "\n" << std::flush;
        shown = state.Name;
      }
      if (state.Name == "Connected") return 0;
      if (auto end = EndOfWait(state)) {
        if (!end->empty()) inv.err << *end << "\n";
        return 1;
      }
    }
    // A poll that got no reply (all slots busy, a slow answer) is tried again at the next tick.
    if (!overall.Sleep(settings.PollInterval)) break;
  }
  if (base.Done()) {
    inv.err << "Stopped waiting. " << kStillTrying << "\n";
    return kInterruptedStatus;
  }
  const double seconds = std::chrono::duration<double>(wait).count();
  char shown_seconds[32];
  auto [end, ec] = std::to_chars(shown_seconds, shown_seconds + sizeof shown_seconds, seconds);
  inv.err << "Not connected within " << std::string_view(shown_seconds, ec == std::errc() ? end : shown_seconds)
          << " s. " << kStillTrying << "\n";
  return 1;
}

// The request line the desktop app sends for the same choices.
std::string ConnectRequest(const Options& o) {
  auto value = [&o](const char* name) { return o.contains(name) ? o.at(name) : std::string(); };
  OrderedJson selection = {{"mode", o.contains("--compatibility") ? "compatibility" : "auto"},
                           {"country", value("--country")},
                           {"protocol", value("--protocol")},
                           {"server", value("--server")},
                           {"metered", o.contains("--metered")}};
  return OrderedJson{{"command", "connect"}, {"selection", std::move(selection)}}.dump() + "\n";
}

std::optional<Duration> ParseSeconds(const std::string& text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(seconds) || seconds <= 0 || seconds > kLongestWaitSeconds)
    return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

int ConnectCommand(const Invocation& inv) {
  Duration wait = kDefaultWait;
  if (inv.options.contains("--timeout")) wait = *ParseSeconds(inv.options.at("--timeout"));
  const Exchanged ex = Exchange(Context::Background(), inv.settings, ConnectRequest(inv.options), kReplyLineLimit);
  if (ex.outcome != Outcome::Replied) return ReportFailure(ex.outcome, inv.err);
  const auto reply = DecodeLine(ex.line, /*details=*/true);
  if (!reply) {
    inv.err << kCommandFailed << "\n";
    return 1;
  }
  if (!reply->OK) {
    inv.err << CtlSentence(reply->Error) << "\n";
    return 1;
  }
  if (inv.options.contains("--no-wait")) return 0;
  return Follow(inv, wait);
}

// Checks what the option parser cannot, the values themselves: the problem in words.
std::optional<std::string> CheckValues(const Subcommand& c, const Options& o,
                                       const std::vector<std::string>& operands) {
  if (std::string_view(c.name) == "connect" && o.contains("--timeout") && !ParseSeconds(o.at("--timeout")))
    return "--timeout needs a number of seconds above 0 and at most 86400";
  if (std::string_view(c.name) == "settings" && !operands.empty()) {
    if (!FindNamedSetting(operands[0])) return "unknown setting " + Printable(operands[0]);
    if (operands.size() != 2 || (operands[1] != "on" && operands[1] != "off"))
      return operands[0] + " needs the value on or off";
  }
  return std::nullopt;
}

}  // namespace

CtlSettings ProductionCtlSettings() {
  CtlSettings s;
  s.Socket = kControlSocketPath;
  s.Files = {{"UI", kInstalledUI},
             {"Helper", kInstalledHelper},
             {"Core", kInstalledCore},
             {"Service unit", kInstalledServiceUnit},
             {kConfigLabel, kConfigPath}};
  s.WatchInterruptSignal = true;
  return s;
}

int RunCtl(const std::vector<std::string>& args, const CtlSettings& settings, std::ostream& out, std::ostream& err) {
  const auto usage = [&err] {
    err << UsageLine() << "\n";
    return 2;
  };
  if (args.empty()) return usage();
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
    return HelpCommand({Options{}, settings, out, err});
  const Subcommand* command = nullptr;
  for (const auto& c : kSubcommands) {
    if (args[0] == c.name) command = &c;
  }
  if (!command) return usage();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (!command->plainUsage && rest.size() == 1 && rest[0] == "--help" && !command->options.empty()) {
    out << "Usage: orvctl " << Synopsis(*command) << "\n" << OptionLines(*command);
    return 0;
  }
  std::vector<std::string> operands;
  auto options = ParseOptions(*command, rest, operands);
  const std::optional<std::string> problem = options ? CheckValues(*command, *options, operands) : options.error();
  if (problem) {
    if (command->plainUsage) return usage();
    err << "orvctl " << command->name << ": " << *problem << "\nUsage: orvctl " << Synopsis(*command) << "\n";
    return 2;
  }
  return command->run({*options, settings, out, err, operands});
}

}  // namespace orv::vpn
