// Round trips of one MCP client calling server-everything's echo tool, one
// call at a time: over stdio (the client starts the server) and over
// streamable HTTP (the server at ZUV_MCP_BENCH_URL). bench/mcp_tool_calls.sh
// runs these beside the reference TypeScript client on the same server.
// Counters: p50_us, p90_us, p99_us per call.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mcp/manager.hpp"

namespace fs = std::filesystem;
using zuv::Value;
using namespace zuv::mcp;

namespace {

fs::path everything_entry() {
  const char* dir = std::getenv("ZUV_NODE_DIR");
  // __FILE__ is absolute, or relative to the build directory that holds this binary.
  fs::path here(__FILE__);
  if (here.is_relative()) here = fs::read_symlink("/proc/self/exe").parent_path() / here;
  fs::path node_dir = dir ? fs::path(dir) : here.parent_path() / "../tests/node";
  return node_dir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

void run_calls(benchmark::State& state, McpServerConfig config) {
  McpManager manager;
  const std::string name = config.name;
  manager.register_server(std::move(config));
  try {
    manager.connect(name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string tool = "mcp__" + name + "__echo";
  const Value args{{"message", "benchmark payload"}};
  for (int i = 0; i < 50; ++i) manager.call_tool(tool, args);  // warm-up

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = manager.call_tool(tool, args);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(result);
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  manager.disconnect(name);
}

void BM_McpStdioEcho(benchmark::State& state) {
  if (!fs::exists(everything_entry())) {
    state.SkipWithError("server-everything is not installed (scripts/install)");
    return;
  }
  McpServerConfig c;
  c.name = "every";
  c.transport.value = McpTransportConfig::Stdio{"/usr/bin/node", {everything_entry().string(), "stdio"}};
  run_calls(state, std::move(c));
}

void BM_McpStreamableHttpEcho(benchmark::State& state) {
  const char* url = std::getenv("ZUV_MCP_BENCH_URL");
  if (!url) {
    state.SkipWithError("ZUV_MCP_BENCH_URL is not set (bench/mcp_tool_calls.sh starts the server)");
    return;
  }
  McpServerConfig c;
  c.name = "every";
  c.transport.value = McpTransportConfig::StreamableHttp{url, {}};
  run_calls(state, std::move(c));
}

BENCHMARK(BM_McpStdioEcho)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpStreamableHttpEcho)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
