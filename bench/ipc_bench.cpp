// Control-socket throughput: 8 clients send "status" back to back, one
// connection per request, against the daemon's server and against a minimal
// Unix-socket server that only accepts, reads a line, writes a fixed reply
// and closes (the floor for one connection per request).
//
// Run as root: build/bench/ipc_bench [seconds]
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "helper/base/poll.h"
#include "helper/base/stream.h"
#include "helper/vpn/daemon/ipc.h"

using namespace orv;
using namespace orv::vpn;
using Steady = std::chrono::steady_clock;

namespace {

// Also the number of latency lists in Load, one for each client thread.
constexpr int kClients = 8;
constexpr char kRequest[] = "{\"command\":\"status\"}\n";

// Answers with constants, so the daemon's figures measure the socket path and not the work of
// gathering a real status.
class FixedTarget : public ControlTarget {
 public:
  std::string StatusJSON() override {
    // The adjacent literals join into one line of JSON. It must hold no line feed, because the
    // client stops reading at the first one.
    return R"({"state":"Connected","health":"Healthy","generation":3,"protected":true,"verified":true,)"
           R"("google_verified":true,"server_id":"s1","country":"DE","protocol":"vless","camouflage":"reality",)"
           R"("exit_ip":"203.0.113.5","selection":{"mode":"auto","country":"","protocol":"","server":"",)"
           R"("metered":false},"bytes_down":null,"bytes_up":null,"speed_mbps":null})";
  }
  Status Connect(const Selection&) override { return Ok(); }
  Status Disconnect() override { return Ok(); }
  Result<std::string> Catalog(const Context&) override { return Fail("catalog_unavailable"); }
};

// The floor: accept, read a line, write a fixed reply, close; one thread.
void MinimalServer(const std::string& path, std::atomic<bool>& stop, const std::string& reply) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroing the struct and copying at most one byte less than sun_path holds keeps the path
  // NUL-terminated.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listener.Get(), 64);
  while (!stop) {
    // The 50 ms wait bounds how long an idle server takes to notice stop.
    auto ready = WaitFd(Context::Background(), listener.Get(), POLLIN, 50ms);
    if (!ready) continue;
    UniqueFd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    const Context ctx = Context::Background().WithTimeout(5s);
    // The connection closes when conn goes out of scope at the end of each pass, which gives one
    // request per connection.
    if (ReadLine(ctx, conn.Get(), 8192)) (void)WriteAll(ctx, conn.Get(), reply);
  }
  ::unlink(path.c_str());
}

struct Figures {
  double rate = 0;
  double p50_us = 0, p99_us = 0;
  long errors = 0;
};

// Runs the clients until a shared deadline, then merges their samples. A request begun before the
// deadline is finished and counted.
Figures Load(const std::string& path, double seconds) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<long> errors{0};
  const auto end = Steady::now() + std::chrono::duration<double>(seconds);
  {
    // Leaving this block joins the threads, so the lists below are read only after the last write
    // to them.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      clients.emplace_back([&, i] {
        while (Steady::now() < end) {
          // The clock starts before the connect, so a sample covers connecting, sending and
          // reading the reply.
          const auto t0 = Steady::now();
          auto conn = ConnectUnix(Context::Background(), path, 2s);
          const Context ctx = Context::Background().WithTimeout(15s);
          // A failure at any step adds one error and no sample, so errors do not affect the
          // percentiles.
          if (!conn || !WriteAll(ctx, conn->Get(), kRequest) || !ReadLine(ctx, conn->Get(), 16384)) {
            errors++;
            continue;
          }
          latencies[i].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }
      });
    }
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.errors = errors;
  if (all.empty()) return f;
  f.rate = all.size() / seconds;
  // With 1000 sorted samples, p50 is the one at index 500 and p99 the one at index 990.
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-10s %10.0f replies/s   p50 %8.1f us   p99 %8.1f us   errors %ld\n", name, f.rate, f.p50_us, f.p99_us,
              f.errors);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "ipc_bench: run as root (the server checks a root-owned directory)\n");
    return 1;
  }
  char tmpl[] = "/run/orv-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);

  // The daemon's server, answering root (the benchmark's own uid).
  FixedTarget target;
  const std::string served = dir + "/control.sock";
  const Context ctx = Context::Background().WithCancel();
  Status served_result;
  std::jthread server([&] { served_result = Serve(ctx, served, 0, target); });
  while (!std::filesystem::exists(served)) std::this_thread::sleep_for(5ms);
  // A socket file exists from bind on, but connections are refused until listen; the pause covers
  // that gap.
  std::this_thread::sleep_for(20ms);
  const Figures daemon = Load(served, seconds);
  // Cancelled and joined before the floor run, so the two servers never compete for the processor.
  ctx.Cancel();
  server.join();

  const std::string floor_path = dir + "/floor.sock";
  std::atomic<bool> stop{false};
  // Wraps the same status text, and its line feed ends the client's read.
  const std::string reply = "{\"ok\":true,\"state\":" + target.StatusJSON() + "}\n";
  std::jthread minimal([&] { MinimalServer(floor_path, stop, reply); });
  while (!std::filesystem::exists(floor_path)) std::this_thread::sleep_for(5ms);
  const Figures floor = Load(floor_path, seconds);
  stop = true;
  minimal.join();
  std::filesystem::remove_all(dir);

  std::printf("%d clients, one connection per request, %.1f s each\n", kClients, seconds);
  Print("daemon", daemon);
  Print("floor", floor);
  std::printf("(daemon errors are connections closed at once because all 8 slots were busy)\n");
  // A floor without replies gives ratio 0, reported as missed; 30000 against 50000 replies/s gives
  // 0.60, reported as met.
  const double ratio = floor.rate > 0 ? daemon.rate / floor.rate : 0;
  std::printf("rate ratio daemon/floor: %.2f (goal >= 0.50: %s)\n", ratio, ratio >= 0.5 ? "met" : "missed");
  std::printf("daemon p99: %.1f us (goal < 2000 us: %s)\n", daemon.p99_us, daemon.p99_us < 2000 ? "met" : "missed");
  return 0;
}
