/*
 * Exercises NetNamespace against the real kernel, so it needs the privilege to create network
 * namespaces. Each test creates its own namespaces, runs code inside them with Within or a program
 * with Exec, and leaves the deletion to the object's destructor. Whether a namespace exists is
 * read from its path, and which one a thread is in from the inode of its namespace file.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "helper/base/fd.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// The inode number identifies a namespace: two paths that lead to the same one give the same
// number. Yields 0 if the path cannot be examined.
ino_t NetnsInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(NetNamespace, LivesExactlyAsLongAsItsObject) {
  std::string path;
  {
    auto ns = NetNamespace::Create("life");
    ASSERT_TRUE(ns) << ns.error().Code();
    path = ns->Path();
    EXPECT_TRUE(fs::exists(path));
    // Moving hands the namespace over; only the last owner deletes it.
    NetNamespace moved = std::move(*ns);
    EXPECT_TRUE(ns->Name().empty());
    EXPECT_EQ(moved.Path(), path);
  }
  // Both objects are destroyed by now, moved first and then the emptied ns, which must have
  // nothing left to delete.
  EXPECT_FALSE(fs::exists(path));
}

TEST(NetNamespace, NamesAreUnique) {
  auto a = NetNamespace::Create("same");
  auto b = NetNamespace::Create("same");
  ASSERT_TRUE(a && b);
  // The same label twice in one process must still give two names, so the label alone cannot be
  // the name.
  EXPECT_NE(a->Name(), b->Name());
}

TEST(NetNamespace, WithinRunsInsideWithLoopbackUp) {
  auto ns = NetNamespace::Create("within");
  ASSERT_TRUE(ns);
  // A network namespace belongs to a thread, not to the process, hence thread-self and not self.
  const ino_t outside = NetnsInode("/proc/thread-self/ns/net");
  auto inside = ns->Within([] { return NetnsInode("/proc/thread-self/ns/net"); });
  ASSERT_TRUE(inside) << inside.error().Code();
  EXPECT_EQ(*inside, NetnsInode(ns->Path()));
  EXPECT_NE(*inside, outside);
  // The caller's own thread never moves.
  EXPECT_EQ(NetnsInode("/proc/thread-self/ns/net"), outside);

  // Looks lo up by name and back by index from inside the namespace. The UP flag itself is read
  // from the output of the ip tool further down.
  auto lo_up = ns->Within([] {
    unsigned index = if_nametoindex("lo");
    char name[IF_NAMESIZE];
    return index != 0 && if_indextoname(index, name) != nullptr;
  });
  ASSERT_TRUE(lo_up);
  EXPECT_TRUE(*lo_up);
  auto r = ns->Exec(Context::Background().WithTimeout(10s), {kIpTool, "-o", "link", "show", "lo"});
  ASSERT_TRUE(r && r->Succeeded());
  EXPECT_NE(r->Stdout.find("UP"), std::string::npos) << r->Stdout;
}

TEST(NetNamespace, WithinRefusesAVanishedNamespace) {
  auto ns = NetNamespace::Create("gone");
  ASSERT_TRUE(ns);
  // Deletes the namespace behind the object's back; ns still holds the name. Within must then fail
  // without calling the function, which would otherwise run in the wrong namespace.
  ASSERT_TRUE(RunTool({kIpTool, "netns", "delete", ns->Name()}));
  bool ran = false;
  auto s = ns->Within([&] { ran = true; });
  EXPECT_FALSE(s);
  EXPECT_FALSE(ran);
}

TEST(NetNamespace, VethLinksTwoNamespaces) {
  auto a = NetNamespace::Create("veth-a");
  auto b = NetNamespace::Create("veth-b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(NetNamespace::LinkVeth(*a, "left", *b, "right"));
  // Both addresses lie in the same /24, so each side reaches the other directly and no route has
  // to be added. The test brings no link up itself and relies on LinkVeth for that.
  ASSERT_TRUE(a->Ip({"addr", "add", "45.10.20.1/24", "dev", "left"}));
  ASSERT_TRUE(b->Ip({"addr", "add", "45.10.20.2/24", "dev", "right"}));
  // A connection from one side reaches a listener on the other.
  auto listener = b->Within([]() -> Result<UniqueFd> {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4000);
    inet_pton(AF_INET, "45.10.20.2", &addr.sin_addr);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd.Get(), 1) < 0)
      return FailErrno("listen_failed");
    // A socket stays in the namespace it was created in, so the listener keeps serving b after
    // Within has returned. The descriptor must outlive the connect below.
    return fd;
  });
  ASSERT_TRUE(listener) << listener.error().Text();
  auto connected = a->Within([] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // On Linux the send timeout also bounds connect, so a broken link fails after 5 s instead of
    // the much longer default.
    timeval tv{5, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4000);
    inet_pton(AF_INET, "45.10.20.2", &addr.sin_addr);
    return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  });
  // Two separate questions: whether the function could be run inside a, and then whether its
  // connect succeeded. Nobody calls accept, as the kernel completes the handshake into the listen
  // backlog.
  ASSERT_TRUE(connected);
  EXPECT_TRUE(*connected);
  // The link's names never appear in the machine's own namespace.
  EXPECT_EQ(if_nametoindex("left"), 0u);
  EXPECT_EQ(if_nametoindex("right"), 0u);
}

TEST(NetNamespace, CreateSweepsNamespacesOfDeadTestProcesses) {
  const pid_t dead = fork();
  // _exit skips the exit handlers and stdio buffers copied from the test process.
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  // Until it is reaped the child is a zombie whose pid still exists, so the sweep could take its
  // owner for alive.
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  // The number after the label is the owner's pid. One name carries the dead child's and the other
  // this process's, so the Create below must remove only the first.
  const std::string stale = "orvt-stale-" + std::to_string(dead) + "-0";
  const std::string alive = "orvt-alive-" + std::to_string(getpid()) + "-999999";
  ASSERT_TRUE(RunTool({kIpTool, "netns", "add", stale}));
  ASSERT_TRUE(RunTool({kIpTool, "netns", "add", alive}));
  auto ns = NetNamespace::Create("sweep");
  ASSERT_TRUE(ns);
  EXPECT_FALSE(fs::exists("/run/netns/" + stale));
  EXPECT_TRUE(fs::exists("/run/netns/" + alive));
  (void)RunTool({kIpTool, "netns", "delete", stale});
  (void)RunTool({kIpTool, "netns", "delete", alive});
}

}  // namespace
}  // namespace orv::test
