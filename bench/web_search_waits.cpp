// Many web_search calls at once, spawned on the runtime's workers, against a
// slow local result page server (a child process that sends each DuckDuckGo
// page after ZUV_SEARCH_WAIT_MS, default 500): the batch's wall time, the
// process's CPU time per call, and the most threads the process had while
// the calls waited. The argument is the number of calls in a batch.
// Counters: peak_threads, cpu_us_per_call.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "config/config.hpp"
#include "platform/runtime.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/registry.hpp"
#include "tests/cpp/search/fixtures.hpp"
#include "tests/support/proc_status.hpp"
#include "tests/support/py_http_server.hpp"

namespace platform = zuv::platform;
using zuv::Value;

namespace {

platform::Async<zuv::tools::ToolOutput> call(std::shared_ptr<zuv::tools::Tool> tool, Value args,
                                              zuv::tools::ToolContext ctx) {
  co_return co_await tool->execute(args, ctx);
}

void BM_WebSearchWaits(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const char* pause = std::getenv("ZUV_SEARCH_WAIT_MS");
  zuv::bench::TempDir dir;
  zuv::testing::PyHttpServer server(dir.path, zuv::testing::fixtures::kSlowDuckDuckGo,
                                    {pause && *pause ? pause : "500"});

  zuv::tools::ToolRegistry registry(dir.path);
  zuv::tools::register_builtins(registry);
  auto tool = registry.get("web_search");
  auto settings = std::make_shared<zuv::config::SearchConfig>();
  zuv::config::SearchEngineConfig ddg;
  ddg.base_url = server.url();
  settings->engine["ddg"] = ddg;
  zuv::tools::ToolContext ctx(dir.path);
  ctx.search_config = settings;

  long peak = 0;
  double cpu = 0;
  int failed = 0;
  for (auto _ : state) {
    const double cpu0 = zuv::bench::process_cpu_us();
    std::vector<platform::Task<zuv::tools::ToolOutput>> running;
    running.reserve(calls);
    for (int i = 0; i < calls; ++i)
      running.push_back(platform::spawn(call(tool, Value{{"query", fmt::format("query-{}", i)}}, ctx)));
    for (auto& r : running) {
      while (!r.is_finished()) {
        peak = std::max(peak, zuv::testing::thread_count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      failed += r.join().content.find("hit.example") == std::string::npos;
    }
    cpu += zuv::bench::process_cpu_us() - cpu0;
  }
  if (failed) state.SkipWithError(fmt::format("{} searches found nothing", failed).c_str());
  state.counters["peak_threads"] = static_cast<double>(peak);
  state.counters["cpu_us_per_call"] = cpu / static_cast<double>(state.iterations() * calls);
}

BENCHMARK(BM_WebSearchWaits)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
