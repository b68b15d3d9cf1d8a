// Round trips of one MCP client calling server-everything's echo tool, one
// call at a time: over stdio (the client starts the server) and over
// streamable HTTP (the server at ZUV_MCP_BENCH_URL). bench/mcp_tool_calls.sh
// runs these beside the reference TypeScript client on the same server.
// BM_McpStdioEchoFloor is the floor under any client: the same calls as
// fixed lines written and read on the server's pipes by the benchmark thread,
// with no JSON and no client at all. The stdio rows take a pause before each
// call, in microseconds (0: back to back): a server left idle answers later,
// whoever asks. ZUV_MCP_SERVER_CPUS pins the stdio server with taskset.
// Every row first makes kWarmup calls unmeasured: the server's JavaScript
// takes a few thousand calls to reach full speed.
// Counters: p50_us, p90_us, p99_us per call.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "mcp/mcp.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"

namespace fs = std::filesystem;
using zuv::Value;
namespace platform = zuv::platform;
using namespace zuv::mcp;

namespace {

constexpr int kWarmup = 5000;

fs::path everything_entry() {
  const char* dir = std::getenv("ZUV_NODE_DIR");
  // __FILE__ is absolute, or relative to the build directory that holds this binary.
  fs::path here(__FILE__);
  if (here.is_relative()) here = fs::read_symlink("/proc/self/exe").parent_path() / here;
  fs::path node_dir = dir ? fs::path(dir) : here.parent_path() / "../tests/node";
  return node_dir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// The stdio server's command line, pinned when ZUV_MCP_SERVER_CPUS names cores.
std::vector<std::string> server_command() {
  std::vector<std::string> cmd;
  if (const char* cpus = std::getenv("ZUV_MCP_SERVER_CPUS"); cpus && *cpus) cmd = {"/usr/bin/taskset", "-c", cpus};
  cmd.insert(cmd.end(), {"/usr/bin/node", everything_entry().string(), "stdio"});
  return cmd;
}

// Sleeps the pause the benchmark's argument names, if any, before a call.
void pause(const benchmark::State& state) {
  if (state.range(0) > 0) std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
}

void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void run_calls(benchmark::State& state, McpServerConfig config, bool paced) {
  McpManager manager;
  const std::string name = config.name;
  manager.register_server(std::move(config));
  try {
    platform::block_on(manager.connect(name));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string tool = "mcp__" + name + "__echo";
  const Value args{{"message", "benchmark payload"}};
  for (int i = 0; i < kWarmup; ++i) platform::block_on(manager.call_tool(tool, args));

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    if (paced) pause(state);
    const auto start = std::chrono::steady_clock::now();
    auto result = platform::block_on(manager.call_tool(tool, args));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(result);
  }
  report(state, micros);
  platform::block_on(manager.disconnect(name));
}

void BM_McpStdioEcho(benchmark::State& state) {
  if (!fs::exists(everything_entry())) {
    state.SkipWithError("server-everything is not installed (scripts/install)");
    return;
  }
  McpServerConfig c;
  c.name = "every";
  auto cmd = server_command();
  c.transport.value = McpTransportConfig::Stdio{cmd.front(), {cmd.begin() + 1, cmd.end()}};
  run_calls(state, std::move(c), true);
}

// One line to the server, then blocking reads until the reply with that id.
class RawPipes {
 public:
  explicit RawPipes(platform::Subprocess& child) : in_(child.take_stdin()), out_(child.take_stdout()) {}
  ~RawPipes() {
    ::close(in_);
    ::close(out_);
  }
  bool send(const std::string& line) {
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  bool round_trip(const std::string& line, const std::string& id_member) {
    if (!send(line)) return false;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        const bool reply = buf_.find(id_member) < nl;  // the server writes the id last
        buf_.erase(0, nl + 1);
        if (reply) return true;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int in_;
  int out_;
  std::string buf_;
};

void BM_McpStdioEchoFloor(benchmark::State& state) {
  if (!fs::exists(everything_entry())) {
    state.SkipWithError("server-everything is not installed (scripts/install)");
    return;
  }
  platform::SubprocessOptions opts;
  auto cmd = server_command();
  opts.program = cmd.front();
  opts.args = {cmd.begin() + 1, cmd.end()};
  opts.pipe_stdin = opts.pipe_stdout = true;
  opts.inherit_stderr = true;
  opts.kill_on_drop = true;
  auto child = platform::Subprocess::spawn(opts);
  RawPipes pipes(child);
  std::uint64_t id = 0;
  auto call = [&](const std::string& method, const std::string& params) {
    ++id;
    return pipes.round_trip(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                                R"(","params":)" + params + "}\n",
                            R"("id":)" + std::to_string(id) + "}");
  };
  const std::string echo = R"({"name":"echo","arguments":{"message":"benchmark payload"}})";
  if (!call("initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"floor","version":"1"}})")) {
    state.SkipWithError("the server did not answer");
    return;
  }
  pipes.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  for (int i = 0; i < kWarmup; ++i) call("tools/call", echo);

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    pause(state);
    const auto start = std::chrono::steady_clock::now();
    if (!call("tools/call", echo)) {
      state.SkipWithError("the server did not answer");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, micros);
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
  run_calls(state, std::move(c), false);
}

BENCHMARK(BM_McpStdioEcho)->Arg(0)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpStdioEchoFloor)->Arg(0)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpStdioEcho)->Arg(1500)->Arg(5000)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpStdioEchoFloor)->Arg(1500)->Arg(5000)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_McpStreamableHttpEcho)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
