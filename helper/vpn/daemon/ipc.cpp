#include "helper/vpn/daemon/ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "helper/base/fd.h"
#include "helper/base/json_text.h"
#include "helper/base/poll.h"
#include "helper/base/stream.h"
#include "helper/vpn/control/controller.h"
#include "helper/vpn/model/errors.h"
#include "helper/vpn/net/network_linux.h"

namespace orv::vpn {
namespace {

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Steps before listening: a non-socket stops us, a live socket means another
// daemon, a dead one is removed.
Status ClearStaleSocket(const std::string& path, Duration probe) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return FailErrno(kStatFailed);
  }
  if (!S_ISSOCK(st.st_mode)) return Fail(kIPCPathOccupied);
  if (ConnectUnix(Context::Background(), path, probe)) return Fail(kIPCAlreadyRunning);
  if (::unlink(path.c_str()) != 0) return FailErrno(kUnlinkFailed);
  return Ok();
}

Result<UniqueFd> Listen(const std::string& path) {
  auto address = UnixAddress(path);
  if (!address) return Fail(address.error());
  sockaddr_un& sa = *address;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return FailErrno(kSocketFailed);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return FailErrno(kBindFailed);
  if (::listen(fd.Get(), 64) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(kListenFailed, err);
  }
  return fd;
}

// Built by appending: a catalog value may be a megabyte.
std::string Reply(bool ok, std::string_view member, std::string_view value_json) {
  std::string out;
  out.reserve(32 + member.size() + value_json.size());
  out += ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!member.empty()) {
    out += ",\"";
    out += member;
    out += "\":";
    out += value_json;
  }
  out += "}\n";
  return out;
}

std::string ErrorReply(const std::string& code) { return Reply(false, "error", Json(code).dump()); }

// The reply for one decoded command; empty when the connection must be
// closed without one.
std::string Dispatch(const Command& cmd, ControlTarget& target, const Context& server_ctx) {
  if (cmd.Command == "status") return Reply(true, "state", target.StatusJSON());
  if (cmd.Command == "catalog") {
    auto body = target.Catalog(server_ctx);
    if (!body) return ErrorReply(body.error().Code());
    return CatalogReply(*body);
  }
  if (cmd.Command == "connect") {
    auto s = target.Connect(cmd.Selection);
    return s ? Reply(true, "", "") : ErrorReply(s.error().Code());
  }
  if (cmd.Command == "disconnect") {
    return target.Disconnect() ? Reply(true, "", "") : ErrorReply(kNetworkRecoveryRequired);
  }
  if (cmd.Command == "settings") {
    auto view = target.ChangeSettings(cmd.Settings);
    return view ? SettingsReply(*view) : ErrorReply(view.error().Code());
  }
  return ErrorReply(kUnknownCommand);
}

void Handle(UniqueFd conn, uid_t uid, ControlTarget& target, const Context& server_ctx, const ServeLimits& limits) {
  auto peer = PeerUID(conn.Get());
  if (!peer || *peer != uid) return;
  const SteadyTime until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.ConnectionDeadline);
  // Waiting for the request also ends with the server, so an idle client
  // never holds up shutdown. A deadline that cannot be armed (no descriptor
  // left for its timer) would not bound the wait: close instead.
  const Context reading = server_ctx.WithDeadline(until);
  if (reading.Fd() < 0) return;
  auto line = ReadLine(reading, conn.Get(), limits.MaxLine);
  if (!line) return;
  auto cmd = DecodeCommand(*line);
  if (!cmd) return;
  const std::string reply = Dispatch(*cmd, target, server_ctx);
  if (reply.empty()) return;
  // A command that was dispatched is answered even during shutdown, within
  // the same deadline.
  (void)WriteAll(Context::Background().WithDeadline(until), conn.Get(), reply);
}

// accept4 failures that pass once descriptors or memory are given back; the
// pending connection stays queued and is accepted on a later try.
bool TransientAcceptError(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// A fixed set of handler tasks. A connection is handed over only when a task
// is idle (a slot taken without waiting); the tasks live as long as the
// server, so no thread is started per connection.
class HandlerPool {
 public:
  using Work = std::function<void(UniqueFd)>;

  HandlerPool(size_t size, Work work) : work_(std::move(work)) {
    for (size_t i = 0; i < size; ++i) threads_.emplace_back([this] { Loop(); });
  }
  // Waits for the handlers that are still serving, then ends the tasks.
  ~HandlerPool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

  // False when every task is busy; the caller then closes the connection.
  bool TryHand(UniqueFd conn) {
    {
      std::lock_guard lock(mu_);
      if (busy_ >= threads_.size()) return false;
      ++busy_;
      queue_.push_back(std::move(conn));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void Loop() {
    for (;;) {
      UniqueFd conn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        conn = std::move(queue_.front());
        queue_.pop_front();
      }
      work_(std::move(conn));
      std::lock_guard lock(mu_);
      --busy_;
    }
  }

  Work work_;
  std::mutex mu_;  // queue_, busy_, closing_; a leaf: the work runs without it
  std::condition_variable cv_;
  std::deque<UniqueFd> queue_;
  size_t busy_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

Result<SettingsView> ControlTarget::ChangeSettings(const SettingsChange&) { return Fail(kUnknownCommand); }

ControllerTarget::ControllerTarget(Controller& controller, CatalogFunc catalog, SettingsStore* settings)
    : controller_(controller), catalog_(std::move(catalog)), settings_(settings) {}

std::string ControllerTarget::StatusJSON() { return EncodeState(controller_.State()); }

Status ControllerTarget::Connect(const Selection& selection) {
  auto s = controller_.Connect(selection);
  // The connect stands even when the file cannot take the selection: this
  // run of the daemon still has it for an always-on start.
  if (s && settings_ != nullptr) (void)settings_->RememberSelection(selection);
  return s;
}

Result<SettingsView> ControllerTarget::ChangeSettings(const SettingsChange& change) {
  if (settings_ == nullptr) return Fail(kUnknownCommand);
  if (change.empty()) return settings_->Current();
  auto changed = settings_->Change(change);
  if (changed && changed_) changed_(changed->Values);
  return changed;
}

Status ControllerTarget::Disconnect() { return controller_.Disconnect(); }

Result<std::string> ControllerTarget::Catalog(const Context& ctx) {
  if (!catalog_) return Fail(kCatalogUnavailable);
  auto body = catalog_(ctx);
  if (!body) return Fail(PublicError(body.error(), kCatalogUnavailable));
  return body;
}

std::string CatalogReply(std::string_view body, size_t max_reply) {
  // The body is embedded as it is, so the app sees what the service wrote;
  // one that is not JSON would break the reply and cannot be sent.
  auto compact = CompactJsonText(body, kCatalogInvalid);
  if (!compact) return "";
  std::string reply = Reply(true, "catalog", *compact);
  if (reply.size() > max_reply) return ErrorReply(kCatalogUnavailable);
  return reply;
}

std::string SettingsReply(const SettingsView& view) {
  OrderedJson reply = {{"ok", true}, {"settings", SettingsToJson(view.Values)}};
  if (view.Unreadable) reply["error"] = kSettingsUnreadable;
  return reply.dump() + "\n";
}

Result<Command> DecodeCommand(std::string_view line) {
  auto json = ParseJson(line, kCommandMalformed);
  if (!json) return Fail(json.error());
  auto top = ObjectReader::Open(*json, {"command", "selection", "settings"}, kCommandMalformed);
  if (!top) return Fail(top.error());
  Command cmd;
  cmd.Selection.Mode.clear();  // absent keys read as empty
  if (auto s = top->String("command", cmd.Command); !s) return Fail(s.error());
  if (const Json* sel = top->Raw("selection")) {
    auto decoded = DecodeSelection(*sel, kCommandMalformed);
    if (!decoded) return Fail(decoded.error());
    cmd.Selection = *decoded;
  }
  if (const Json* change = top->Raw("settings")) {
    auto decoded = DecodeSettingsChange(*change, kCommandMalformed);
    if (!decoded) return Fail(decoded.error());
    cmd.Settings = std::move(*decoded);
  }
  return cmd;
}

Status Serve(const Context& ctx, const std::string& path, uid_t uid, ControlTarget& target, const ServeLimits& limits,
             const std::function<void()>& listening) {
  if (auto s = CheckRootOwned(DirectoryOf(path)); !s) return s;
  if (auto s = ClearStaleSocket(path, limits.StaleProbe); !s) return s;
  auto listener = Listen(path);
  if (!listener) return Fail(listener.error());

  // Whatever happens from here on, the socket file goes first, then the
  // listener; handlers already running finish on their own and are joined.
  std::optional<HandlerPool> pool;
  struct Cleanup {
    const std::string& path;
    UniqueFd& listener;
    std::optional<HandlerPool>& pool;
    ~Cleanup() {
      ::unlink(path.c_str());
      listener.Reset();
      pool.reset();
    }
  } cleanup{path, *listener, pool};

  if (::chmod(path.c_str(), 0600) != 0) return FailErrno(kChmodFailed);
  int rc;
  do {
    rc = ::chown(path.c_str(), uid, static_cast<gid_t>(-1));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FailErrno(kChownFailed);

  pool.emplace(limits.Slots,
               [uid, &target, &ctx, &limits](UniqueFd conn) { Handle(std::move(conn), uid, target, ctx, limits); });
  if (listening) listening();
  for (;;) {
    auto ready = WaitFd(ctx, listener->Get(), POLLIN);
    if (!ready) return ctx.Done() ? Ok() : Fail(ready.error());
    UniqueFd conn(::accept4(listener->Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      const int err = errno;
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
      if (TransientAcceptError(err)) {
        if (!ctx.Sleep(kAcceptBackoff)) return Ok();
        continue;
      }
      return ctx.Done() ? Ok() : Fail(kAcceptFailed, err);
    }
    // With every slot taken the new connection is closed at once, without a reply.
    (void)pool->TryHand(std::move(conn));
  }
}

}  // namespace orv::vpn
