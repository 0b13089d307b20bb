// The SOCKS5 dialer's reading of the proxy's answers. A loopback peer plays
// the proxy: it reads each client message and answers with the next part of
// the input (2 bytes to the greeting, 2 to the authentication, the rest to the
// connect request), closing its sending side once they run out. On success the connection
// must carry exactly the bytes after the reply.
//
// Input: one byte choosing the credentials, one choosing the target, then the
// proxy's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/support.h"
#include "helper/base/context.h"
#include "helper/base/fd.h"
#include "helper/vpn/core/probe.h"

namespace {

using orv::UniqueFd;

struct Target {
  std::string address;
  std::string host;  // empty: the dialer must refuse the address
  uint16_t port = 0;
  const char* error = nullptr;  // the refusal's code
};

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"example.com:443", "example.com", 443},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443},
      {"45.10.20.1:80", "45.10.20.1", 80},
      {std::string(253, 'h') + ":1", std::string(253, 'h'), 1},
      {std::string(254, 'h') + ":1", "", 0, orv::vpn::kSOCKSTargetInvalid},
      {"example.com", "", 0, orv::vpn::kSOCKSTargetInvalid},
      {"example.com:http", "", 0, "socks_port_invalid"},
      {"example.com:65536", "", 0, "socks_port_invalid"},
  };
  return targets;
}

struct Credentials {
  std::string user, password;
};

Credentials PickCredentials(uint8_t b) {
  if (b == 0xFF) return {std::string(256, 'u'), "p"};
  if (b == 0xFE) return {"probe", std::string(256, 'p')};
  if (b == 0xFD) return {"", ""};
  return {"probe", std::string(48, 'a' + b % 6)};
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string AuthMessage(const Credentials& c) {
  return Bytes({1, static_cast<int>(c.user.size())}) + c.user + Bytes({static_cast<int>(c.password.size())}) +
         c.password;
}

std::string ConnectRequest(const Target& t) {
  return Bytes({5, 1, 0, 3, static_cast<int>(t.host.size())}) + t.host + Bytes({t.port >> 8, t.port & 0xff});
}

// Bounded blocking I/O on the peer's side (the dialer gives up within 4 s).
std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// One conversation: what the peer is to say and what it heard.
struct Conversation {
  std::string answer;  // the proxy's bytes
  std::string expect[3];  // the client's greeting, authentication and request
  std::string heard;
  bool done = false;
};

class Peer {
 public:
  Peer() {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.Get(), 4) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("socks peer");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();  // lives as long as the fuzzing process
  }

  uint16_t Port() const { return port_; }

  // Sets the next connection's part; Finish waits until the peer is done with it.
  void Begin(Conversation c) {
    std::lock_guard lock(mu_);
    conv_ = std::move(c);
  }
  Conversation Finish() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(8), [this] { return conv_.done; })) {
      std::fprintf(stderr, "socks peer: conversation did not end\n");
      std::abort();
    }
    return conv_;
  }

 private:
  void Serve() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      timeval tv{6, 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Conversation c;
      {
        std::lock_guard lock(mu_);
        c = conv_;
      }
      std::string_view answer = c.answer;
      const size_t parts[3] = {2, 2, std::string::npos};
      for (int i = 0; i < 3; ++i) {
        const std::string got = ReadN(conn.Get(), c.expect[i].size());
        c.heard += got;
        if (got != c.expect[i]) break;
        const std::string_view part = answer.substr(0, std::min(parts[i], answer.size()));
        SendAll(conn.Get(), part);
        answer.remove_prefix(part.size());
        // Out of bytes: the client sees the end of the stream, and the peer
        // still records what it sends next.
        if (answer.empty()) ::shutdown(conn.Get(), SHUT_WR);
      }
      ::shutdown(conn.Get(), SHUT_WR);
      // Whatever else the client sends, until it closes.
      char sink[512];
      while (::recv(conn.Get(), sink, sizeof sink, 0) > 0) {
      }
      conn.Reset();
      std::lock_guard lock(mu_);
      conv_.heard = std::move(c.heard);
      conv_.done = true;
      cv_.notify_all();
    }
  }

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  Conversation conv_;
};

// The dialer's outcome for the proxy's bytes `s`: an error code, or the
// offset where the target's stream starts; and how many client messages the
// peer should have heard.
struct Outcome {
  std::string error;
  size_t stream = 0;
  int messages = 0;
};

Outcome Model(const Credentials& c, const Target& t, std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (c.user.size() > 255 || c.password.size() > 255) return {orv::vpn::kSOCKSCredentialsInvalid, 0, 0};
  if (s.size() < 2 || byte(0) != 5 || byte(1) != 2) return {orv::vpn::kSOCKSAuthRequired, 0, 1};
  if (s.size() < 4 || byte(3) != 0) return {orv::vpn::kSOCKSAuthFailed, 0, 2};
  if (t.error) return {t.error, 0, 2};
  if (s.size() < 8 || byte(5) != 0) return {orv::vpn::kSOCKSConnectFailed, 0, 3};
  size_t at = 8, bound = 0;
  switch (byte(7)) {
    case 1:
      bound = 4;
      break;
    case 4:
      bound = 16;
      break;
    case 3:
      if (s.size() < 9) return {"eof", 0, 3};
      bound = byte(8);
      at = 9;
      break;
    default:
      return {orv::vpn::kSOCKSReplyInvalid, 0, 3};
  }
  if (s.size() < at + bound + 2) return {"eof", 0, 3};
  return {"", at + bound + 2, 3};
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
      std::fprintf(stderr, "socks fuzz: the stream did not end\n");
      std::abort();
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer* peer = new Peer;  // never destroyed: its thread serves every input
  std::string_view in = orv::fuzz::AsText(data, size);
  const Credentials creds = PickCredentials(static_cast<uint8_t>(orv::fuzz::TakeInt(in, 1)));
  const Target& target = Targets()[orv::fuzz::TakeInt(in, 1) % Targets().size()];

  Conversation c;
  c.answer = std::string(in);
  c.expect[0] = Bytes({5, 1, 2});
  c.expect[1] = AuthMessage(creds);
  c.expect[2] = target.error ? std::string() : ConnectRequest(target);
  const Outcome want = Model(creds, target, in);
  peer->Begin(c);

  auto conn = orv::vpn::SOCKSDial(peer->Port(), creds.user, creds.password)(orv::Context::Background(), "tcp",
                                                                            target.address);
  if (want.error.empty()) {
    FUZZ_CHECK(conn);
    FUZZ_CHECK(ReadToEnd(conn->Get()) == in.substr(want.stream));
    conn->Reset();
  } else {
    FUZZ_CHECK(!conn);
    FUZZ_CHECK(conn.error().Code() == want.error);
  }
  const Conversation after = peer->Finish();
  std::string heard;
  for (int i = 0; i < want.messages; ++i) heard += c.expect[i];
  FUZZ_CHECK(after.heard == heard);
  return 0;
}
