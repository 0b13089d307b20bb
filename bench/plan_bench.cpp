// Plan acceptance: the daemon's whole check of a signed 12-profile plan
// response (envelope, Ed25519 signature, strict decoding, the plan's rules,
// every profile's digest and validity), per plan, against the floor of the
// bare signature check over the same payload bytes.
//
// build/bench/plan_bench [Google Benchmark flags, e.g. --benchmark_min_time=0.01]
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "helper/vpn/service/api.h"
#include "tests/support/plan_fixture.h"

using namespace orv;
using namespace orv::vpn;

namespace {

constexpr int kProfiles = 12;

struct Fixture {
  test::TestSigner signer;
  Instant now = test::PlanTestNow();
  std::string payload = test::EncodePlan(test::GoodPlan(now, kProfiles));
  std::string body = signer.Envelope("k1", payload);
  SigningKeys keys{{"k1", signer.PublicKey()}};
  std::string signature = Decode(signer.Sign(payload));

  static std::string Decode(const std::string& b64) {
    std::string out(b64.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr, &len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
  }
};

const Fixture& Shared() {
  static const Fixture f;
  return f;
}

void AcceptSignedPlan(benchmark::State& state) {
  const Fixture& f = Shared();
  for (auto _ : state) {
    auto plan = AcceptPlan(f.body, f.keys, f.now, Selection{});
    if (!plan || plan->Profiles.size() != kProfiles) {
      state.SkipWithError("the fixture plan was refused");
      break;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.counters["body_bytes"] = static_cast<double>(f.body.size());
}
BENCHMARK(AcceptSignedPlan);

// The floor: one Ed25519 verification of the payload bytes, nothing else.
void SignatureOnly(benchmark::State& state) {
  const Fixture& f = Shared();
  for (auto _ : state) {
    const int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(f.signature.data()),
                                               reinterpret_cast<const unsigned char*>(f.payload.data()),
                                               f.payload.size(), f.keys.at("k1").data());
    if (rc != 0) {
      state.SkipWithError("the fixture signature does not verify");
      break;
    }
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(SignatureOnly);

struct PerIteration {
  double real_us = 0, cpu_us = 0;
};

// Prints the usual table and keeps each benchmark's times per iteration.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  Collector() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const double n = static_cast<double>(r.iterations);
      times[r.benchmark_name()] = {r.real_accumulated_time * 1e6 / n, r.cpu_accumulated_time * 1e6 / n};
    }
  }
  std::map<std::string, PerIteration> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto& t = collector.times;
  if (!t.contains("AcceptSignedPlan") || !t.contains("SignatureOnly")) {
    std::fprintf(stderr, "plan_bench: a benchmark did not run\n");
    return 1;
  }
  const PerIteration accept = t.at("AcceptSignedPlan"), floor = t.at("SignatureOnly");
  // CPU time is the figure that holds on a busy machine; wall time is shown beside it.
  std::printf("plan acceptance, %d profiles, %zu-byte response: %.1f us CPU per plan (%.1f us wall)\n", kProfiles,
              Shared().body.size(), accept.cpu_us, accept.real_us);
  std::printf("floor (the signature check alone): %.1f us CPU (%.1f us wall)\n", floor.cpu_us, floor.real_us);
  std::printf("ratio accept/floor: %.2f (CPU time)\n", accept.cpu_us / floor.cpu_us);
  return 0;
}
