// Creating an agent from HCL text and opening 100 sessions on one workspace:
// time per session and the growth of the resident set per session while the
// sessions are alive (an AGENTS.md and a memory session store included, so
// the build does its file-system work).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include "agent_api/agent_api.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"
#include "session/store.hpp"

namespace fs = std::filesystem;

namespace {

using zuv::bench::TempDir;

constexpr int kSessions = 100;

// Resident set size in bytes, from /proc/self/statm.
double rss_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  in >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

const char* kConfig = R"(
default_model = "anthropic/claude-test"
providers {
  name = "anthropic"
  api_key = "sk-bench"
  base_url = "http://127.0.0.1:9"
  models { id = "claude-test" }
}
)";

void BM_CreateAgentAndOpenSessions(benchmark::State& state) {
  TempDir ws;
  std::ofstream(ws.path / "AGENTS.md") << "Keep answers short.\n";
  double rss_delta = 0;
  for (auto _ : state) {
    double before = rss_bytes();
    auto agent = zuv::platform::block_on(zuv::agent_api::Agent::create(kConfig));
    std::vector<std::shared_ptr<zuv::session::AgentSession>> sessions;
    sessions.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      zuv::agent_api::SessionOptions options;
      options.session_store = zuv::store::MemorySessionStore::create();
      sessions.push_back(zuv::platform::block_on(agent->session(ws.path.string(), std::move(options))));
    }
    benchmark::DoNotOptimize(sessions.data());
    rss_delta = std::max(rss_delta, rss_bytes() - before);
    state.PauseTiming();
    sessions.clear();  // released outside the timed region
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  // Seconds per session (shown with a unit suffix).
  state.counters["time_per_session"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSessions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Memory freed by one round is reused by the next, so the first (largest)
  // growth is the one that counts.
  state.counters["rss_kib_per_session"] = rss_delta / kSessions / 1024.0;
}
BENCHMARK(BM_CreateAgentAndOpenSessions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
