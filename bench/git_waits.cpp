// Many git tool calls at once, spawned on the runtime's workers, each a
// `git diff HEAD` whose external diff program waits on a lock the benchmark
// holds until every call's program has started: the most threads the process
// had while the calls waited, and the process's CPU time per call. The
// argument is the number of calls in a batch.
// Counters: peak_threads, cpu_us_per_call.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "platform/runtime.hpp"
#include "tests/support/proc_status.hpp"
#include "tools/builtin/git.hpp"

namespace fs = std::filesystem;
namespace platform = zuv::platform;
using zuv::Value;

namespace {

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

platform::Async<zuv::tools::ToolOutput> call(const zuv::tools::Tool& tool, Value args,
                                              const zuv::tools::ToolContext& ctx) {
  co_return co_await tool.execute(args, ctx);
}

void BM_GitWaits(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  zuv::bench::TempDir dir;
  const fs::path repo = dir.path / "repo", started = dir.path / "started", gate = dir.path / "gate";
  const fs::path program = dir.path / "external-diff";
  std::ofstream(program) << fmt::format("#!/bin/sh\ntouch '{}/'$$\nflock -s '{}' true\necho \"external $1\"\n",
                                        started.string(), gate.string());
  fs::permissions(program, fs::perms::owner_all);
  const std::string setup = fmt::format(
      "git init -q -b main '{0}' && cd '{0}' && git config user.name b && git config user.email b@example.invalid && "
      "echo 1 > a.txt && git add a.txt && git commit -qm first && echo 2 > a.txt && git config diff.external '{1}'",
      repo.string(), program.string());
  if (std::system(setup.c_str()) != 0) {
    state.SkipWithError("could not make the repository");
    return;
  }
  const int gate_fd = ::open(gate.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);

  zuv::tools::builtin::GitTool git;
  zuv::tools::ToolContext ctx(repo);
  long peak = 0;
  double cpu = 0;
  int failed = 0;
  for (auto _ : state) {
    fs::remove_all(started);
    fs::create_directory(started);
    ::flock(gate_fd, LOCK_EX);
    const double cpu0 = zuv::bench::process_cpu_us();
    std::vector<platform::Task<zuv::tools::ToolOutput>> running;
    running.reserve(calls);
    for (int i = 0; i < calls; ++i)
      running.push_back(platform::spawn(call(git, Value{{"command", "diff"}, {"target", "HEAD"}}, ctx)));
    while (entries(started) < static_cast<std::size_t>(calls)) {
      peak = std::max(peak, zuv::testing::thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    peak = std::max(peak, zuv::testing::thread_count());
    ::flock(gate_fd, LOCK_UN);
    for (auto& r : running) failed += r.join().content != "external a.txt\n";
    cpu += zuv::bench::process_cpu_us() - cpu0;
  }
  ::close(gate_fd);
  if (failed) state.SkipWithError(fmt::format("{} calls gave another answer", failed).c_str());
  state.counters["peak_threads"] = static_cast<double>(peak);
  state.counters["cpu_us_per_call"] = cpu / static_cast<double>(state.iterations() * calls);
}

BENCHMARK(BM_GitWaits)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
