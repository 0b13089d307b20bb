/*
 * Resolves a host name to address texts with c-ares, using a separate channel for each call.
 * LookupHost configures the channel and starts the query, then Drive polls the channel's sockets
 * together with the context until OnAddresses has recorded the outcome in LookupState. The
 * callback runs on the calling thread, inside c-ares functions, so the state needs no lock, but it
 * must outlive the channel's pending query.
 */
#include "helper/vpn/net/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "helper/base/poll.h"
#include "helper/vpn/model/errors.h"

namespace orv::vpn {
namespace {

bool AresReady() {
  // The static initialiser runs once even when several threads arrive together, so they cannot
  // enter ares_library_init at the same time from here.
  static const bool ready = [] { return ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; }();
  return ready;
}

struct LookupState {
  // Needed beside `status`, which already reads ARES_SUCCESS before any answer has come.
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// May run inside ares_getaddrinfo itself, during Drive, or while the channel is destroyed. It owns
// `result` and must free it on both paths.
void OnAddresses(void* arg, int status, int, ares_addrinfo* result) {
  auto* state = static_cast<LookupState*>(arg);
  state->done = true;
  state->status = status;
  if (status != ARES_SUCCESS || result == nullptr) {
    if (result != nullptr) ares_freeaddrinfo(result);
    return;
  }
  for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (n->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    if (n->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    // Nodes of other families leave `raw` null and are skipped.
    if (raw != nullptr && inet_ntop(n->ai_family, raw, text, sizeof text) != nullptr)
      state->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(result);
}

// Runs the channel until the lookup finishes or the context ends.
void Drive(const Context& ctx, ares_channel channel, LookupState& state) {
  // A query that finished inside ares_getaddrinfo never enters the loop.
  while (!state.done) {
    if (ctx.Done()) {
      ares_cancel(channel);  // calls back with ARES_ECANCELLED
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked again on each pass, because processing may open or close sockets.
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({socks[i], events, 0});
    }
    // The context's descriptor goes last, so the loop below can leave it out with i + 1. When it
    // wakes poll, the next pass sees ctx.Done().
    fds.push_back({ctx.Fd(), POLLIN, 0});
    timeval tv{};
    timeval* next = ares_timeout(channel, nullptr, &tv);
    // Microseconds are rounded up so that poll does not wake just before the deadline and spin: 1
    // s and 500 µs gives 1001 ms. With no timeout pending, the wait is one second.
    const int wait_ms = next == nullptr ? 1000 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    // An interrupted poll goes on with every revents still zero, and so takes the timeout branch
    // below.
    if (n < 0 && errno != EINTR) {
      ares_cancel(channel);
      return;
    }
    bool any = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      // Errors and hang-ups are passed on as readable, so that c-ares meets the failure when it
      // reads.
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Timeouts and retries are handled when no socket is ready.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

// Binds each of the resolver's sockets to `device` (a std::string) before it
// connects; a failed bind fails that socket, and with it the query, so no
// query can leave through another interface.
int BindResolverSocket(ares_socket_t fd, int, void* device) {
  const auto* name = static_cast<const std::string*>(device);
  const bool bound =
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->data(), static_cast<socklen_t>(name->size())) == 0;
  return bound ? ARES_SUCCESS : -1;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host, bool ipv4_only,
                                            const std::string& device, const std::string& server) {
  if (IsIPLiteral(host)) {
    // Only an IPv6 literal can contain a colon here, so it is refused when the caller wants IPv4.
    if (ipv4_only && host.find(':') != std::string::npos) return Fail(kDNSLookupFailed);
    return std::vector<std::string>{host};
  }
  if (!AresReady()) return Fail(kDNSLookupFailed);
  if (auto s = ctx.Check(); !s) return Fail(s.error());

  ares_options opts{};
  int mask = 0;
  // Plain UDP queries to exactly one server; no search list, no hosts file.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_IGNTC;
  // c-ares reads an option field only if its mask bit is set, so each field and its bit must be
  // changed together.
  mask |= ARES_OPT_FLAGS;
  char lookups[] = "b";
  opts.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  // In milliseconds, because the mask bit is ARES_OPT_TIMEOUTMS; it applies to the first try.
  opts.timeout = 2000;
  mask |= ARES_OPT_TIMEOUTMS;
  opts.tries = 2;
  mask |= ARES_OPT_TRIES;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS) return Fail(kDNSLookupFailed);
  // Frees the channel on every early return. It is declared before `state` and would be destroyed
  // after it, hence the explicit reset below.
  std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)> owner(channel, ares_destroy);
  if (!device.empty()) {
    // Must be set before the query opens a socket. The channel keeps a pointer to the caller's
    // string, which outlives it; the callback only reads it.
    ares_set_socket_configure_callback(channel, BindResolverSocket, const_cast<std::string*>(&device));
  }
  if (ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) return Fail(kDNSLookupFailed);

  ares_addrinfo_hints hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  // Keeps c-ares from ranking the results, for which it would try connections to the resolved
  // addresses.
  hints.ai_flags = ARES_AI_NOSORT;
  LookupState state;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddresses, &state);
  Drive(ctx, channel, state);
  owner.reset();  // completes any outstanding callback before `state` goes away
  // Drive cancels both when the context ends and when poll fails; asking the context tells the two
  // apart, so its own error is returned only if it ended.
  if (!state.done || state.status == ARES_ECANCELLED) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(kDNSLookupFailed);
  }
  // An answer without a usable address is a failure too, so a successful result is never an empty
  // list.
  if (state.status != ARES_SUCCESS || state.addresses.empty()) return Fail(kDNSLookupFailed);
  return state.addresses;
}

}  // namespace orv::vpn
