// The readiness datagram to systemd's notification socket.
#include "helper/vpn/daemon/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "helper/base/fd.h"

namespace orv::vpn {
namespace {

// A datagram socket bound to `address` ("@name": abstract), or an invalid fd.
UniqueFd Listen(const std::string& address) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  address.copy(sa.sun_path, sizeof sa.sun_path);
  socklen_t length = sizeof sa;
  if (address.starts_with('@')) {
    sa.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), length) != 0) return UniqueFd();
  return fd;
}

std::string Received(int fd) {
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST(NotifySystemd, SendsOneDatagramToAPathOrAnAbstractName) {
  char dir[] = "/tmp/orv-notify.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  // An abstract name is its exact bytes: one sent with trailing NULs would not arrive.
  const std::string abstract = "@orv-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path, abstract}) {
    SCOPED_TRACE(address);
    UniqueFd listener = Listen(address);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(NotifySystemd(address, "READY=1"));
    EXPECT_EQ(Received(listener.Get()), "READY=1");
  }
  std::filesystem::remove_all(dir);
}

TEST(NotifySystemd, RefusesAddressesSystemdCannotHaveGiven) {
  // sun_path has 108 bytes: a path needs its NUL, an abstract name does not.
  const std::string longest_path = "/" + std::string(106, 'p');
  const std::string longest_name = "@" + std::string(107, 'n');
  struct Case {
    std::string address;
    std::string code;
  } cases[] = {
      {"", "notify_socket_invalid"},
      {"@", "notify_socket_invalid"},
      {"/", "notify_socket_invalid"},
      {"run/systemd/notify", "notify_socket_invalid"},
      {longest_path + "p", "notify_socket_invalid"},
      {longest_name + "n", "notify_socket_invalid"},
      // Of the longest usable length, but nobody listens.
      {longest_path, "write_failed"},
      {longest_name, "write_failed"},
  };
  for (const auto& c : cases) {
    auto s = NotifySystemd(c.address, "READY=1");
    ASSERT_FALSE(s) << c.address;
    EXPECT_EQ(s.error().Code(), c.code) << c.address;
  }
}

}  // namespace
}  // namespace orv::vpn
