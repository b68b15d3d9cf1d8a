// The lane queue's scheduler with instant commands: how many commands pass
// through one queue per second, and how long a command waits between its
// submission and the start of its run. Both are bound by the scheduler's
// tick (10 ms, one start per tick), not by the work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "lane/queue_manager.hpp"

namespace zl = zuv_lane;
namespace zp = zuv::platform;

namespace {

class Instant : public zl::Command {
 public:
  explicit Instant(std::atomic<std::int64_t>* started = nullptr) : started_(started) {}
  zuv::Value execute(const zp::CancellationToken&) override {
    if (started_) started_->store(zp::Clock::now().time_since_epoch().count());
    return nullptr;
  }
  std::string command_type() const override { return "instant"; }

 private:
  std::atomic<std::int64_t>* started_;
};

std::shared_ptr<zl::QueueManager> one_lane_queue() {
  zl::LaneConfig cfg;
  cfg.max_concurrency = 16;
  auto m = zl::QueueManagerBuilder(zl::EventEmitter(100)).with_lane("query", cfg, 2).build();
  m->start();
  return m;
}

}  // namespace

// A batch of 100 commands submitted at once, timed until the last result.
static void BM_LaneThroughput(benchmark::State& state) {
  auto m = one_lane_queue();
  for (auto _ : state) {
    std::vector<zp::OneshotReceiver<zl::CommandResult>> rxs;
    for (int i = 0; i < 100; ++i) rxs.push_back(m->submit("query", std::make_unique<Instant>()));
    for (auto& rx : rxs) benchmark::DoNotOptimize(rx.recv());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_LaneThroughput)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One command at a time on an idle queue: submission to the start of its run.
static void BM_LaneDispatchLatency(benchmark::State& state) {
  auto m = one_lane_queue();
  std::vector<double> waits_ms;
  std::atomic<std::int64_t> started{0};
  for (auto _ : state) {
    auto submitted = zp::Clock::now();
    auto rx = m->submit("query", std::make_unique<Instant>(&started));
    benchmark::DoNotOptimize(rx.recv());
    auto begun = zp::Clock::time_point(zp::Clock::duration(started.load()));
    waits_ms.push_back(std::chrono::duration<double, std::milli>(begun - submitted).count());
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  auto at = [&](double p) { return waits_ms[std::min(waits_ms.size() - 1, std::size_t(p * waits_ms.size()))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = waits_ms.back();
}
BENCHMARK(BM_LaneDispatchLatency)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
