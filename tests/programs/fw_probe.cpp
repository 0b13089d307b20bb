// Tries to reach ADDRESS:PORT as the given user, from the network namespace it
// was started in. Usage: fw_probe UID tcp|udp ADDRESS PORT TIMEOUT_MS
//
// TCP counts as reached when the connection is established; UDP when the peer
// echoes a datagram back. Exit status: 0 reached, 1 blocked (refused locally
// with EPERM, or no answer in time), 3 refused by the peer (the packet got
// there but nobody listens), 2 bad usage or setup, 4 any other failure.
// The reason is printed on standard output.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Report(int code, const char* what, int err = 0) {
  if (err != 0)
    std::printf("%s: %s\n", what, std::strerror(err));
  else
    std::printf("%s\n", what);
  return code;
}

int Classify(const char* what, int err) {
  if (err == EPERM) return Report(1, what, err);
  if (err == ECONNREFUSED) return Report(3, what, err);
  return Report(4, what, err);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Report(2, "usage: fw_probe UID tcp|udp ADDRESS PORT TIMEOUT_MS");
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string proto = argv[2];
  const int port = std::atoi(argv[4]);
  const int timeout_ms = std::atoi(argv[5]);
  if ((proto != "tcp" && proto != "udp") || port <= 0 || port > 65535 || timeout_ms <= 0)
    return Report(2, "bad arguments");

  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, argv[3], &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, argv[3], &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Report(2, "bad address");
  }

  // The socket's owner is what the firewall matches, so drop to the user first.
  if (uid != 0 && (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0))
    return Report(2, "cannot switch user", errno);

  const int type = proto == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
  int fd = socket(addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Report(2, "socket", errno);

  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0 && errno != EINPROGRESS)
    return Classify("connect", errno);

  if (type == SOCK_DGRAM) {
    const char ping[] = "ping";
    if (send(fd, ping, sizeof ping - 1, 0) < 0) return Classify("send", errno);
  }
  pollfd p{fd, static_cast<short>(type == SOCK_STREAM ? POLLOUT : POLLIN), 0};
  int n = poll(&p, 1, timeout_ms);
  if (n < 0) return Report(4, "poll", errno);
  if (n == 0) return Report(1, "no answer in time");

  if (type == SOCK_STREAM) {
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return Classify("connect", err);
    return Report(0, "connected");
  }
  char buf[64];
  ssize_t got = recv(fd, buf, sizeof buf, 0);
  if (got < 0) return Classify("recv", errno);
  return Report(0, "echoed");
}
