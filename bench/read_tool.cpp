// The read tool on files of 1 MB, 50 MB and 500 MB of short text lines, with
// its default window (the first 2000 lines) and with a window at the file's
// end: the time of one call and how far it raises the process's resident
// memory ("peak_rss_growth_MB", from /proc/self/status after resetting the
// peak through /proc/self/clear_refs). The whole-file reading that the tool
// no longer does is measured beside it as the floor of what holding the file
// costs: reading it into memory, checking it is UTF-8 and counting its lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "platform/runtime.hpp"
#include "bench_support.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "tools/builtin/builtin.hpp"
#include "tests/support/proc_status.hpp"
#include "tools/executor.hpp"

namespace fs = std::filesystem;

namespace {

using zuv::testing::status_kb;

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A file of `mb` MB of lines "line {n} ..." (about 60 bytes each), written a
// MB at a time; gives its line count.
std::uint64_t write_file(const fs::path& path, std::size_t mb) {
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  std::uint64_t n = 0;
  for (std::size_t done = 0; done < mb; ++done) {
    piece.clear();
    while (piece.size() < (1u << 20)) piece += fmt::format("line {} of the file, some words of text to read\n", ++n);
    out.write(piece.data(), 1 << 20);  // the rest of the last line goes with the next MB
  }
  return n;
}

// One temporary file per size, kept for all the benchmarks of that size.
const fs::path& file_of(std::size_t mb) {
  static zuv::bench::TempDir dir;
  static std::map<std::size_t, fs::path> files;
  auto it = files.find(mb);
  if (it == files.end()) {
    fs::path p = dir.path / fmt::format("{}mb.txt", mb);
    write_file(p, mb);
    it = files.emplace(mb, p).first;
  }
  return it->second;
}

void run(benchmark::State& state, const std::function<std::size_t()>& call) {
  std::size_t answer = 0;
  long growth = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kb("VmRSS");
    answer = call();
    growth = std::max(growth, status_kb("VmHWM") - before);
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(growth) / 1024.0;
  state.counters["answer_KB"] = static_cast<double>(answer) / 1024.0;
}

void BM_ReadTool(benchmark::State& state) {
  const std::size_t mb = static_cast<std::size_t>(state.range(0));
  const bool at_end = state.range(1) != 0;
  const fs::path& path = file_of(mb);
  auto exec = zuv::tools::new_with_command_env_opt(path.parent_path().string(), nullptr);
  zuv::tools::ToolContext ctx{path.parent_path()};
  // The window at the end: its offset from a first call's note.
  zuv::Value args{{"file_path", path.filename().string()}};
  if (at_end) {
    auto first = zuv::platform::block_on(
        exec->execute_with_context("read", {{"file_path", path.filename().string()}, {"limit", 0}}, ctx));
    const std::uint64_t n = std::stoull(first.output.substr(first.output.find('(') + 1));
    args["offset"] = n > 2000 ? n - 2000 : 0;
  }
  run(state, [&] {
    auto r = zuv::platform::block_on(exec->execute_with_context("read", args, ctx));
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
    return r.output.size();
  });
}

void BM_WholeFileFloor(benchmark::State& state) {
  const fs::path& path = file_of(static_cast<std::size_t>(state.range(0)));
  run(state, [&] {
    std::string text = zuv::platform::read_file_text(path);
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    benchmark::DoNotOptimize(lines);
    return text.size();
  });
}

}  // namespace

BENCHMARK(BM_ReadTool)
    ->ArgsProduct({{1, 50, 500}, {0, 1}})
    ->ArgNames({"MB", "at_end"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_WholeFileFloor)
    ->Arg(1)
    ->Arg(50)
    ->Arg(500)
    ->ArgName("MB")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
