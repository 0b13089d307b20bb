/*
 * Serves one-line JSON commands on a Unix stream socket and answers each with one line of JSON.
 * Serve prepares the socket path, then accepts connections until its context ends and gives each
 * to a HandlerPool thread. That thread runs Handle: check the peer's uid, read a line, decode it,
 * let Dispatch call the ControlTarget, write the reply. Handlers run in parallel and share the
 * target, context and limits by reference, so Serve joins them all before it returns.
 */
#include "helper/vpn/ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "helper/base/fd.h"
#include "helper/base/poll.h"
#include "helper/base/stream.h"
#include "helper/vpn/controller.h"
#include "helper/vpn/network_linux.h"

namespace orv::vpn {
namespace {

constexpr char kMalformed[] = "command_malformed";

// "/run/a.sock" gives "/run", "/a.sock" gives "/", and a bare "a.sock" gives ".".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Steps before listening: a non-socket stops us, a live socket means another
// daemon, a dead one is removed.
Status ClearStaleSocket(const std::string& path, Duration probe) {
  struct stat st;
  // lstat does not follow links, so a symlink at this path counts as occupied even when it points
  // to a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return FailErrno("stat_failed");
  }
  if (!S_ISSOCK(st.st_mode)) return Fail("ipc_path_occupied");
  if (ConnectUnix(Context::Background(), path, probe)) return Fail("ipc_already_running");
  if (::unlink(path.c_str()) != 0) return FailErrno("unlink_failed");
  return Ok();
}

Result<UniqueFd> Listen(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Linux gives sun_path 108 bytes, so 107 is the longest path accepted; the zeroed byte after it
  // ends the string.
  if (path.size() >= sizeof sa.sun_path) return Fail("socket_path_too_long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Non-blocking, so that accept4 returns EAGAIN instead of hanging when a client leaves between
  // the poll and the accept.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return FailErrno("socket_failed");
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return FailErrno("bind_failed");
  if (::listen(fd.Get(), 64) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return Fail("listen_failed", err);
  }
  return fd;
}

// Both strings go in unescaped, so value_json must already be valid JSON: "state" with {} gives
// {"ok":true,"state":{}} and a newline.
std::string Reply(bool ok, const std::string& member, const std::string& value_json) {
  std::string out = ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!member.empty()) out += ",\"" + member + "\":" + value_json;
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
    // Embedded as a value in compact form; a body that is not JSON cannot be sent.
    Json value = Json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return "";
    // Compact output holds no raw newline, so the one added by Reply is the only one and marks the
    // end of the reply.
    return Reply(true, "catalog", value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (cmd.Command == "connect") {
    auto s = target.Connect(cmd.Selection);
    return s ? Reply(true, "", "") : ErrorReply(s.error().Code());
  }
  if (cmd.Command == "disconnect") {
    // Whatever error the target returns, the client sees this one code.
    return target.Disconnect() ? Reply(true, "", "") : ErrorReply("network_recovery_required");
  }
  return ErrorReply("unknown_command");
}

void Handle(UniqueFd conn, uid_t uid, ControlTarget& target, const Context& server_ctx, const ServeLimits& limits) {
  auto peer = PeerUID(conn.Get());
  // The match is exact, so even root is turned away unless uid is 0. This comes before the first
  // read, and the connection closes without a reply.
  if (!peer || *peer != uid) return;
  // One deadline spans both the read and the write, and time spent in Dispatch counts against it.
  // It starts from Background, so a server that is stopping does not cut off a reply.
  const Context deadline = Context::Background().WithTimeout(limits.ConnectionDeadline);
  auto line = ReadLine(deadline, conn.Get(), limits.MaxLine);
  if (!line) return;
  auto cmd = DecodeCommand(*line);
  if (!cmd) return;
  const std::string reply = Dispatch(*cmd, target, server_ctx);
  if (reply.empty()) return;
  (void)WriteAll(deadline, conn.Get(), reply);
}

// Handler tasks, at most `limit` at a time, taken without waiting.
class HandlerPool {
 public:
  explicit HandlerPool(size_t limit) : limit_(limit) {}
  ~HandlerPool() { JoinAll(); }

  // Call this and JoinAll from one thread only, since tasks_ has no lock; just busy_ and the done
  // flags cross threads. The work must not throw, because an exception leaving a thread ends the
  // process.
  bool TryStart(std::function<void()> work) {
    Reap();
    // Check and increment are separate steps, which is enough here: only the owning thread adds,
    // so meanwhile the count can only fall.
    if (busy_.load() >= limit_) return false;
    busy_.fetch_add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::jthread([this, work = std::move(work), done] {
                        work();
                        busy_.fetch_sub(1);
                        // Set last, so Reap joins only threads that have nothing left to do and
                        // hardly waits.
                        done->store(true);
                      }),
                      done});
    return true;
  }

  void JoinAll() {
    for (auto& t : tasks_) t.thread.join();
    // Emptying the list makes a second call harmless: Serve's cleanup joins first, then the
    // destructor runs this again.
    tasks_.clear();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t limit_;
  std::atomic<size_t> busy_{0};
  std::list<Task> tasks_;
};

}  // namespace

ControllerTarget::ControllerTarget(Controller& controller, CatalogFunc catalog)
    : controller_(controller), catalog_(std::move(catalog)) {}

std::string ControllerTarget::StatusJSON() { return EncodeState(controller_.State()); }

Status ControllerTarget::Connect(const Selection& selection) { return controller_.Connect(selection); }

Status ControllerTarget::Disconnect() { return controller_.Disconnect(); }

Result<std::string> ControllerTarget::Catalog(const Context& ctx) {
  if (!catalog_) return Fail("catalog_unavailable");
  auto body = catalog_(ctx);
  if (!body) return Fail(PublicError(body.error(), "catalog_unavailable"));
  return body;
}

// The command name is not checked here: an unknown one decodes and gets an error reply from
// Dispatch, while a line that fails here makes Handle close the connection silently.
Result<Command> DecodeCommand(std::string_view line) {
  auto json = ParseJson(line, kMalformed);
  if (!json) return Fail(json.error());
  auto top = ObjectReader::Open(*json, {"command", "selection"}, kMalformed);
  if (!top) return Fail(top.error());
  Command cmd;
  cmd.Selection.Mode.clear();  // absent keys read as empty
  if (auto s = top->String("command", cmd.Command); !s) return Fail(s.error());
  if (const Json* sel = top->Raw("selection")) {
    auto decoded = DecodeSelection(*sel, kMalformed);
    if (!decoded) return Fail(decoded.error());
    cmd.Selection = *decoded;
  }
  return cmd;
}

Status Serve(const Context& ctx, const std::string& path, uid_t uid, ControlTarget& target,
             const ServeLimits& limits) {
  // The directory is checked before anything in it is probed, removed or created.
  if (auto s = CheckRootOwned(DirectoryOf(path)); !s) return s;
  if (auto s = ClearStaleSocket(path, limits.StaleProbe); !s) return s;
  auto listener = Listen(path);
  if (!listener) return Fail(listener.error());

  // Declared before cleanup, which refers to it and must therefore be destroyed first.
  HandlerPool pool(limits.Slots);
  // Whatever happens from here on, the socket file goes first, then the
  // listener; handlers already running finish on their own and are joined.
  struct Cleanup {
    const std::string& path;
    UniqueFd& listener;
    HandlerPool& pool;
    ~Cleanup() {
      ::unlink(path.c_str());
      listener.Reset();
      pool.JoinAll();
    }
  } cleanup{path, *listener, pool};

  if (::chmod(path.c_str(), 0600) != 0) return FailErrno("chmod_failed");
  int rc;
  do {
    // A group of -1 leaves the group unchanged. With mode 0600, the new owner is the one ordinary
    // user who can connect.
    rc = ::chown(path.c_str(), uid, static_cast<gid_t>(-1));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FailErrno("chown_failed");

  for (;;) {
    auto ready = WaitFd(ctx, listener->Get(), POLLIN);
    // A finished context is the normal way to stop, so it counts as success.
    if (!ready) return ctx.Done() ? Ok() : Fail(ready.error());
    UniqueFd conn(::accept4(listener->Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return ctx.Done() ? Ok() : FailErrno("accept_failed");
    }
    // std::function needs a copyable callable, so the descriptor is held through a shared_ptr. If
    // the pool refuses the task, the last reference goes at the end of this pass and closes the
    // connection.
    auto shared = std::make_shared<UniqueFd>(std::move(conn));
    // A full pool closes the new connection at once, without a reply.
    pool.TryStart([shared, uid, &target, &ctx, &limits] {
      Handle(std::move(*shared), uid, target, ctx, limits);
    });
  }
}

}  // namespace orv::vpn
