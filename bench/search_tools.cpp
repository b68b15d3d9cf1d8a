// The grep and glob tools over a tree given in the environment, one timed run
// each. bench/search_tools.sh builds the tree and compares the figures with
// other search programs.
//
//   ZUV_SEARCH_BENCH_TREE     the directory to search (the tool workspace)
//   ZUV_SEARCH_BENCH_PATTERN  the grep pattern (default "needle_[0-9]+")
//   ZUV_SEARCH_BENCH_GLOB     the glob pattern (default "**/*.rs")
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/runtime.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

int count_lines_starting(const std::string& text, char c) {
  int n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == c) ++n;
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return n;
}

void BM_GrepTool(benchmark::State& state) {
  const std::string tree = env_or("ZUV_SEARCH_BENCH_TREE", "");
  if (tree.empty()) {
    state.SkipWithError("set ZUV_SEARCH_BENCH_TREE");
    return;
  }
  zuv::tools::ToolContext ctx{tree};
  zuv::tools::builtin::GrepTool grep;
  const zuv::Value args{{"pattern", env_or("ZUV_SEARCH_BENCH_PATTERN", "needle_[0-9]+")}};
  int matches = 0;
  for (auto _ : state) {
    auto out = zuv::platform::block_on(grep.execute(args, ctx));
    matches = count_lines_starting(out.content, '>');
    benchmark::DoNotOptimize(out);
  }
  state.counters["matching_lines"] = matches;
}

void BM_GlobTool(benchmark::State& state) {
  const std::string tree = env_or("ZUV_SEARCH_BENCH_TREE", "");
  if (tree.empty()) {
    state.SkipWithError("set ZUV_SEARCH_BENCH_TREE");
    return;
  }
  zuv::tools::ToolContext ctx{tree};
  zuv::tools::builtin::GlobTool glob;
  const zuv::Value args{{"pattern", env_or("ZUV_SEARCH_BENCH_GLOB", "**/*.rs")}};
  std::size_t found = 0;
  for (auto _ : state) {
    auto out = zuv::platform::block_on(glob.execute(args, ctx));
    found = static_cast<std::size_t>(std::count(out.content.begin(), out.content.end(), '\n'));
    benchmark::DoNotOptimize(out);
  }
  state.counters["paths"] = found > 1 ? found - 1 : 0;  // the last two line feeds frame the count line
}

}  // namespace

BENCHMARK(BM_GrepTool)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobTool)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
