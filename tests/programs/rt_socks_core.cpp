// A stand-in for the core executable that really relays SOCKS5: "check"
// accepts any readable document with a SOCKS inbound; "run" serves that
// inbound (username/password from the document) and relays every CONNECT to
// one fixed address, whatever the target. Chosen through the environment:
//
//   RT_RELAY_TO   "127.0.0.1:port" where every CONNECT goes
//   RT_STUBBORN   "1": ignore SIGINT (only SIGKILL or SIGTERM end it)
//   RT_RECORD     a file; each verb appends "check" or "run", each CONNECT
//                 appends "connect <host>:<port>"
//   RT_REFUSE     an outbound type: "check" and "run" exit 1 on a document
//                 with it, as the core refuses a document at either verb
//   RT_SESSION_MS for a document with an endpoint: every CONNECT in the first
//                 this many milliseconds of "run" is refused at once (and
//                 recorded as "refused <host>:<port>"), as the core's
//                 OpenVPN endpoint does until its session is up
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::mutex record_mu;
// Until when CONNECTs are refused; set before the first one is served.
std::chrono::steady_clock::time_point session_up;

void Record(const std::string& line) {
  const char* path = std::getenv("RT_RECORD");
  // An unset or empty variable turns recording off.
  if (path == nullptr || *path == '\0') return;
  std::lock_guard lock(record_mu);
  // Opened in append mode for each line, so a "check" process and a later "run" process add to the
  // same file. The stream closes before the lock is released.
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// Loops because a stream read may return fewer bytes than asked for. End of stream and errors both
// give false; a length of 0 succeeds without reading, as for an empty user name.
bool ReadN(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a hang-up by the peer into a failed send; without it SIGPIPE would end
    // the whole process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Takes a numeric IPv4 address and port and returns a connected socket that the caller must close,
// or -1. An empty string has no colon and also gives -1.
int ConnectTo(const std::string& hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1)));
  if (inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Copies both directions until both have ended.
void Relay(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[16384];
  while (a_open || b_open) {
    // poll skips an entry whose descriptor is -1, so a side that has ended does not keep waking
    // the loop with its end of stream.
    pollfd fds[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      ssize_t n = ::read(from, buf, sizeof buf);
      // The end of one direction is passed on as a half-close, so a client that has finished
      // sending can still receive the rest of the answer.
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
      } else if (!WriteAll(to, buf, static_cast<size_t>(n))) {
        return;
      }
    }
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

void Serve(int client, const std::string& user, const std::string& password, const std::string& relay_to) {
  FdCloser closer{client};
  unsigned char head[2];
  if (!ReadN(client, head, 2) || head[0] != 5) return;
  std::string methods(head[1], '\0');
  if (!ReadN(client, methods.data(), methods.size())) return;
  if (methods.find('\x02') == std::string::npos) {
    WriteAll(client, "\x05\xff", 2);
    return;
  }
  WriteAll(client, "\x05\x02", 2);

  unsigned char ver_len[2];
  if (!ReadN(client, ver_len, 2)) return;
  std::string got_user(ver_len[1], '\0');
  unsigned char plen = 0;
  if (!ReadN(client, got_user.data(), got_user.size()) || !ReadN(client, &plen, 1)) return;
  std::string got_password(plen, '\0');
  if (!ReadN(client, got_password.data(), got_password.size())) return;
  if (got_user != user || got_password != password) {
    WriteAll(client, "\x01\x01", 2);
    return;
  }
  WriteAll(client, "\x01\x00", 2);

  unsigned char req[4];
  if (!ReadN(client, req, 4) || req[1] != 1) return;
  std::string host;
  if (req[3] == 3) {
    unsigned char len = 0;
    if (!ReadN(client, &len, 1)) return;
    host.resize(len);
    if (!ReadN(client, host.data(), len)) return;
  } else {
    return;  // the daemon always sends a domain name
  }
  unsigned char port[2];
  if (!ReadN(client, port, 2)) return;
  const std::string target = host + ":" + std::to_string(port[0] << 8 | port[1]);
  if (std::chrono::steady_clock::now() < session_up) {
    Record("refused " + target);
    WriteAll(client, "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    return;
  }
  Record("connect " + target);

  const int upstream = ConnectTo(relay_to);
  if (upstream < 0) {
    WriteAll(client, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    return;
  }
  WriteAll(client, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  FdCloser upstream_closer{upstream};
  Relay(client, upstream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "-c") return 64;
  const std::string verb = argv[1];
  std::stringstream text;
  {
    std::ifstream file(argv[3]);
    if (!file) return 2;
    text << file.rdbuf();
  }
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return 2;
  const auto& inbound = doc["inbounds"][0];
  if (!inbound["listen_port"].is_number_integer() || !inbound["users"][0]["username"].is_string()) return 1;
  Record(verb);
  const char* refuse = std::getenv("RT_REFUSE");
  const auto& outbounds = doc["outbounds"];
  const bool refused = refuse != nullptr && outbounds.is_array() &&
                       std::any_of(outbounds.begin(), outbounds.end(),
                                   [refuse](const nlohmann::json& o) { return o.value("type", "") == refuse; });
  if (refused) return 1;
  if (verb == "check") return 0;
  if (verb != "run") return 64;

  const int port = inbound["listen_port"].get<int>();
  const std::string user = inbound["users"][0]["username"].get<std::string>();
  const std::string password = inbound["users"][0]["password"].get<std::string>();
  const char* session = std::getenv("RT_SESSION_MS");
  session_up = std::chrono::steady_clock::now();
  if (session != nullptr && doc.contains("endpoints")) session_up += std::chrono::milliseconds(std::atoi(session));
  const char* relay = std::getenv("RT_RELAY_TO");
  const std::string relay_to = relay != nullptr ? relay : "";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  const char* stubborn = std::getenv("RT_STUBBORN");
  if (stubborn != nullptr && std::string(stubborn) == "1") {
    signal(SIGINT, SIG_IGN);
  } else {
    sigaddset(&set, SIGINT);
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) return 4;

  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return 0;
    if (fds[1].revents != 0) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(Serve, client, user, password, relay_to).detach();
    }
  }
}
