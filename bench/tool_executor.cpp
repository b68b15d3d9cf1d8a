// Executor overhead per call (guard, boundary check, logging hooks, registry
// lookup and telemetry around a tool that does nothing), the read tool on a
// small file as a model's tool turn asks for it, and on a 10 MB file.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/runtime.hpp"
#include "bench_support.hpp"

#include "security/security.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"

namespace fs = std::filesystem;
using zuv::Value;
using namespace zuv::tools;

namespace {

using zuv::bench::TempDir;
using zuv::bench::NoopTool;

void BM_ExecutorNoopCall(benchmark::State& state) {
  TempDir dir;
  auto exec = new_with_command_env_opt(dir.path.string(), nullptr);
  exec->register_dynamic_tool(std::make_shared<NoopTool>());
  if (state.range(0)) {
    auto policy = zuv::permissions::PermissionPolicy{}.with_deny_all({"Bash(rm:*)", "Write(.env)", "mcp__evil"});
    exec->set_guard_policy(std::make_shared<zuv::permissions::PermissionPolicy>(policy));
  }
  ToolContext ctx(dir.path);
  const Value args = {{"key", "value"}, {"n", 1}};
  for (auto _ : state) {
    auto r = zuv::platform::block_on(exec->execute_with_context("noop", args, ctx));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecutorNoopCall)->Arg(0)->Arg(1)->ArgName("guard");

// A 20-line file named by its absolute path: the path checks and the read
// dominate, not the formatting.
void BM_ReadSmallFile(benchmark::State& state) {
  TempDir dir;
  {
    std::ofstream out(dir.path / "notes.txt", std::ios::binary);
    for (int i = 1; i <= 20; ++i) out << "line " << i << " of the notes\n";
  }
  auto exec = new_with_command_env_opt(dir.path.string(), nullptr);
  ToolContext ctx(dir.path);
  const Value args = {{"file_path", (ctx.workspace / "notes.txt").string()}};
  for (auto _ : state) {
    auto r = zuv::platform::block_on(exec->execute_with_context("read", args, ctx));
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSmallFile);

void BM_ReadTenMegabytes(benchmark::State& state) {
  TempDir dir;
  const std::string line(99, 'x');
  std::size_t bytes = 0;
  {
    std::ofstream out(dir.path / "big.txt", std::ios::binary);
    while (bytes < 10u * 1024 * 1024) {
      out << line << '\n';
      bytes += line.size() + 1;
    }
  }
  auto exec = new_with_command_env_opt(dir.path.string(), nullptr);
  ToolContext ctx(dir.path);
  const Value args = {{"file_path", "big.txt"}, {"offset", state.range(0)}};
  for (auto _ : state) {
    auto r = zuv::platform::block_on(exec->execute_with_context("read", args, ctx));
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// From the start, and a window at the end of the file (every line skipped).
BENCHMARK(BM_ReadTenMegabytes)->Arg(0)->Arg(100000)->ArgName("offset")->Unit(benchmark::kMillisecond);

}  // namespace
