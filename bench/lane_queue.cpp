// The lane queue's scheduler with instant commands, on a bare lane queue and
// on a session lane queue: how many commands pass through one queue per
// second, and how long a command waits between its submission and the start
// of its run. Both are bound by the scheduler's tick (10 ms, one start per
// tick over all lanes), not by the work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "lane/queue_manager.hpp"
#include "session/lane_queue.hpp"

namespace zl = zuv_lane;
namespace zp = zuv::platform;
namespace slq = zuv::session_lane_queue;
using zuv::queue::SessionLane;

namespace {

// Notes when it starts; works for both command interfaces.
template <class Base>
class Instant : public Base {
 public:
  explicit Instant(std::atomic<std::int64_t>* started = nullptr) : started_(started) {}
  zp::Async<zuv::Value> execute(const zp::CancellationToken&) override {
    if (started_) started_->store(zp::Clock::now().time_since_epoch().count());
    co_return nullptr;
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

std::shared_ptr<slq::SessionLaneQueue> session_queue() {
  auto q = slq::SessionLaneQueue::create("bench", zuv::queue::SessionQueueConfig{}, zuv::tools::AgentEventSender(256));
  q->start();
  return q;
}

// A batch of 100 commands submitted at once, timed until the last result.
template <class Submit>
void throughput(benchmark::State& state, Submit submit) {
  for (auto _ : state) {
    std::vector<decltype(submit(nullptr))> rxs;
    for (int i = 0; i < 100; ++i) rxs.push_back(submit(nullptr));
    for (auto& rx : rxs) benchmark::DoNotOptimize(rx.recv());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// One command at a time on an idle queue: submission to the start of its run.
template <class Submit>
void dispatch_latency(benchmark::State& state, Submit submit) {
  std::vector<double> waits_ms;
  std::atomic<std::int64_t> started{0};
  for (auto _ : state) {
    auto submitted = zp::Clock::now();
    auto rx = submit(&started);
    benchmark::DoNotOptimize(rx.recv());
    auto begun = zp::Clock::time_point(zp::Clock::duration(started.load()));
    waits_ms.push_back(std::chrono::duration<double, std::milli>(begun - submitted).count());
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  auto at = [&](double p) { return waits_ms[std::min(waits_ms.size() - 1, std::size_t(p * waits_ms.size()))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = waits_ms.back();
}

auto lane_submit(const std::shared_ptr<zl::QueueManager>& m) {
  return [m](std::atomic<std::int64_t>* started) {
    return m->submit("query", std::make_unique<Instant<zl::Command>>(started));
  };
}

auto session_submit(const std::shared_ptr<slq::SessionLaneQueue>& q) {
  return [q](std::atomic<std::int64_t>* started) {
    return q->submit(SessionLane::Query, std::make_unique<Instant<zuv::queue::SessionCommand>>(started));
  };
}

}  // namespace

static void BM_LaneThroughput(benchmark::State& state) { throughput(state, lane_submit(one_lane_queue())); }
BENCHMARK(BM_LaneThroughput)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_LaneDispatchLatency(benchmark::State& state) {
  dispatch_latency(state, lane_submit(one_lane_queue()));
}
BENCHMARK(BM_LaneDispatchLatency)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_SessionQueueThroughput(benchmark::State& state) { throughput(state, session_submit(session_queue())); }
BENCHMARK(BM_SessionQueueThroughput)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_SessionQueueDispatchLatency(benchmark::State& state) {
  dispatch_latency(state, session_submit(session_queue()));
}
BENCHMARK(BM_SessionQueueDispatchLatency)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
