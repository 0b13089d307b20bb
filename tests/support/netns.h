// Throwaway network namespaces for tests that need real networking (nftables,
// veth links, sockets bound to test addresses) without touching the machine's
// own namespace.
//
//   auto ns = NetNamespace::Create("fw");          // lo is up, nothing else
//   ASSERT_TRUE(ns) << ns.error().Code();
//   ASSERT_TRUE(ns->Ip({"addr", "add", "45.10.20.1/24", "dev", "a0"}));
//   auto r = ns->Within([&] { return policy.Apply(ctx, profiles); });
//
// Within() runs a function on a fresh thread that has joined the namespace:
// sockets it opens belong to the namespace (and stay there after the thread
// ends), and child processes it forks start inside it. It refuses to run the
// function unless the thread demonstrably sits in the namespace, so a failure
// can never fall back to the machine's own network.
//
// The namespace is deleted when the object goes away, so a failing assertion
// cleans up too. Names are "orvt-<tag>-<pid>-<n>", unique across parallel test
// processes; namespaces left behind by test processes that no longer exist
// (a crash, SIGKILL) are deleted by the next Create().
//
// Requires root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and the ip tool.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/process.h"

namespace orv::test {

inline constexpr char kIpTool[] = "/usr/sbin/ip";

class NetNamespace {
 public:
  static Result<NetNamespace> Create(std::string_view tag);

  NetNamespace(NetNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}
  NetNamespace& operator=(NetNamespace&& other) noexcept;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace();

  const std::string& Name() const { return name_; }
  // The bind-mounted namespace file (/run/netns/<name>), usable with setns.
  std::string Path() const;

  // Runs `ip -n <name> args...`; any failure (including a non-zero exit)
  // is an error whose code carries the command and its standard error.
  Status Ip(const std::vector<std::string>& args) const;

  // Runs a program inside the namespace (through `ip netns exec`) and returns
  // how it ended, as RunProgram does.
  Result<RunResult> Exec(const Context& ctx, const std::vector<std::string>& argv,
                         const RunOptions& options = {}) const;

  // Runs `fn` on a new thread that has joined this namespace and returns its
  // result, wrapped in Result unless it already is one. The thread ends with
  // the call; what `fn` created (sockets, child processes) stays behind.
  template <class F>
  auto Within(F&& fn) const {
    using R = std::invoke_result_t<F>;
    if constexpr (IsResult<R>::value) {
      R out = std::unexpected(Error("not_run"));
      if (auto s = RunWithin([&] { out = fn(); }); !s) return R(std::unexpected(s.error()));
      return out;
    } else if constexpr (std::is_void_v<R>) {
      return RunWithin([&] { fn(); });
    } else {
      std::optional<R> out;
      auto s = RunWithin([&] { out.emplace(fn()); });
      if (!s) return Result<R>(std::unexpected(s.error()));
      return Result<R>(std::move(*out));
    }
  }

  // Creates a veth pair with one end in `a` and the other in `b`, both up.
  static Status LinkVeth(const NetNamespace& a, const std::string& a_interface, const NetNamespace& b,
                         const std::string& b_interface);

 private:
  template <class T>
  struct IsResult : std::false_type {};
  template <class T>
  struct IsResult<std::expected<T, Error>> : std::true_type {};

  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  Status RunWithin(const std::function<void()>& fn) const;
  void Delete();

  std::string name_;
};

// Writes an executable at `path` that acts as the ip tool does on a kernel
// booted without IPv6: every "-6" command fails as the missing address family
// makes it fail there; anything else goes to the real tool.
Status WriteIpToolWithoutIPv6(const std::string& path);

// Runs a tool to completion within 30 seconds; a non-zero exit is an error
// whose code carries the command line and its standard error.
Status RunTool(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace orv::test
